// Variables of the executable that the broker fills in a suspended child.
// Every instance of the executable has them at the same address, so the
// broker writes at its own address of each in the child.
#ifndef SANDBOX_WIN_SRC_COMMON_TARGET_VARIABLES_H_
#define SANDBOX_WIN_SRC_COMMON_TARGET_VARIABLES_H_

#include <cstddef>
#include <cstdint>

#include "sandbox/win/src/common/sandbox_types.h"

namespace sandbox {

// The child's handle to its shared block; 0 outside a sandboxed child. The
// broker writes it last.
extern uint64_t g_shared_section;
extern uint64_t g_shared_ipc_size;
extern uint64_t g_shared_policy_size;
extern uint64_t g_shared_delegate_data_size;

// The enabled flag, then one flag per CloseKind.
struct HandleCloserSettings {
  uint8_t enabled;
  uint8_t kinds[kCloseKindCount];
};
static_assert(sizeof(HandleCloserSettings) == 5);
extern HandleCloserSettings g_handle_closer_settings;

// 1 when the child runs under Wine with the lockdown token level once
// lowered: its own stubs then refuse what Windows refuses that token
// (target/wine_file_refusal.h).
extern uint32_t g_wine_file_refusal;

extern uint32_t g_delayed_integrity_level;  // an IntegrityLevel
extern MitigationSet g_delayed_mitigations;
extern MitigationSet g_starting_mitigations;

// Filled by the interception setup.
constexpr size_t kNtFunctionTableSize = 248;
extern uint8_t g_nt_function_table[kNtFunctionTableSize];
extern uint64_t g_interception_records;

// Read back from a child to prove that it is this executable at this base.
extern const volatile uint32_t g_target_marker_low;
extern const volatile uint32_t g_target_marker_high;
constexpr uint32_t kTargetMarkerLow = 0x5B0A7E11;
constexpr uint32_t kTargetMarkerHigh = 0xC4D13F29;

// True in a child the broker set up.
inline bool IsSandboxedProcess() { return g_shared_section != 0; }

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_COMMON_TARGET_VARIABLES_H_

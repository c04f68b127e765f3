/*
 * Gives the variables the values they hold until a broker writes to them: no section, zero sizes
 * and masks, and the default delayed integrity level.
 */
#include "sandbox/win/src/common/target_variables.h"

namespace sandbox {

uint64_t g_shared_section = 0;
uint64_t g_shared_ipc_size = 0;
uint64_t g_shared_policy_size = 0;
uint64_t g_shared_delegate_data_size = 0;
HandleCloserSettings g_handle_closer_settings = {};
uint32_t g_wine_file_refusal = 0;
uint32_t g_delayed_integrity_level = IL_DEFAULT;
MitigationSet g_delayed_mitigations = 0;
MitigationSet g_starting_mitigations = 0;
alignas(8) uint8_t g_nt_function_table[kNtFunctionTableSize] = {};
uint64_t g_interception_records = 0;
// volatile makes each read go to memory instead of being folded to the constant.
const volatile uint32_t g_target_marker_low = kTargetMarkerLow;
const volatile uint32_t g_target_marker_high = kTargetMarkerHigh;

}  // namespace sandbox

// Byte formats of the interception setup, free of OS calls: the child's
// configuration of the work it does itself, the thunk area placement, the
// system-call stub forms and the patch written over a stub.
#ifndef SANDBOX_WIN_SRC_COMMON_INTERCEPTION_LAYOUT_H_
#define SANDBOX_WIN_SRC_COMMON_INTERCEPTION_LAYOUT_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "sandbox/win/src/common/interception.h"

namespace sandbox {

// Child configuration. Module record: u64 record size (header and its
// function records), u64 offset of the first function record, u64 function
// count, u8 unload flag, UTF-16 name with terminator, padded to 8. Function
// record: u64 record size, u32 type, u32 id, u64 interceptor, 8-bit name
// with terminator, padded to 8.
constexpr size_t kModuleRecordFixedSize = 25;
constexpr size_t kFunctionRecordFixedSize = 24;
constexpr uint64_t kUnloadInterceptor = 1;

constexpr size_t ModuleHeaderSize(size_t name_length) { return (2 * name_length + 34) / 8 * 8; }
constexpr size_t FunctionRecordSize(size_t name_length) { return name_length / 8 * 8 + 32; }

// True for the entries the child applies itself.
bool IsChildEntry(const InterceptionPlan::Entry& entry);

// The configuration for ENTRIES; empty when the child has nothing to do.
// INTERCEPTORS[id] is the interceptor address of each id. False when an
// unload entry is malformed.
bool BuildChildConfig(std::span<const InterceptionPlan::Entry> entries,
                      std::span<const uint64_t, kInterceptorSlotCount> interceptors,
                      std::vector<uint8_t>* config);

// Walks a configuration in the child. Every accessor stays inside SIZE.
struct ChildFunctionRecord {
  InterceptionKind type;
  InterceptorId id;
  uint64_t interceptor;
  std::string_view name;
};
class ChildConfigReader {
 public:
  ChildConfigReader(const uint8_t* config, size_t size);

  // Moves to the next module; false at the end or on a malformed record.
  bool NextModule();
  std::wstring_view module_name() const { return module_name_; }
  bool unload() const { return unload_; }
  // Moves to the module's next function record.
  bool NextFunction(ChildFunctionRecord* record);

 private:
  const uint8_t* config_;
  size_t size_;
  uint64_t modules_left_ = 0;
  size_t next_module_ = 8;
  size_t module_end_ = 0;
  size_t next_function_ = 0;
  uint64_t functions_left_ = 0;
  std::wstring_view module_name_;
  bool unload_ = false;
};

// Thunk area placement inside a 64 KiB reservation.
constexpr size_t kAllocGranularity = 64 * 1024;
constexpr size_t kThunkAreaHeaderSize = 32;
constexpr size_t kThunkSlotSize = 64;
constexpr size_t kStubSaveSize = 32;
struct ThunkAreaLayout {
  size_t size;           // 64 x n + 96
  size_t offset;         // of the area in the reservation
  size_t commit_offset;  // the page holding the area's start
  size_t commit_size;
};
// RANDOM is any 32-bit value; the same value gives the same layout.
ThunkAreaLayout LayoutThunkArea(size_t service_count, uint32_t random);

// The 32-byte header at the start of the thunk area.
struct ThunkAreaHeader {
  uint64_t data_size;
  uint64_t used_size;
  uint64_t base;
  uint32_t thunk_count;
  uint32_t reserved;
};
static_assert(sizeof(ThunkAreaHeader) == kThunkAreaHeaderSize);

enum class StubForm { kUnknown, kDirect, kSpilled, kFlagged, kWine };
// The form of the first 32 bytes of an ntdll system-call stub. Wine's own
// form counts only when ACCEPT_WINE is set.
StubForm MatchStubForm(std::span<const uint8_t, kStubSaveSize> stub, bool accept_wine);

// mov rax, INTERCEPTOR; jmp rax; then four bytes never executed.
constexpr size_t kStubPatchSize = 16;
void BuildStubPatch(uint64_t interceptor, uint8_t (&patch)[kStubPatchSize]);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_COMMON_INTERCEPTION_LAYOUT_H_

/*
 * Prepares one launched child: it checks that the child runs the same executable at the same base,
 * builds a memory section shared with it, starts the IPC server on the first part, and tells the
 * child where everything is. The child is told by writing into its global variables at the
 * addresses they have in this process, which is why the check comes first. The section handle is
 * written last, after the block is filled and the server is ready. Each step returns its own
 * result code on failure, and the destructor then ends the child.
 */
#include "sandbox/win/src/broker/target_process.h"

#include <cstring>
#include <limits>

#include "base/logging.h"
#include "sandbox/win/src/common/target_variables.h"

namespace sandbox {

// The address is looked up in this process but used in the other, so it is right only after
// VerifyExecutable has succeeded.
SandboxResult WriteTargetVariable(HANDLE process, const void* address, const void* value,
                                  size_t size, DWORD* last_error) {
  if (!base::win::HandleTraits::IsHandleValid(process)) return kUnexpectedCall;
  SIZE_T written = 0;
  if (!::WriteProcessMemory(process, const_cast<void*>(address), value, size, &written)) {
    *last_error = ::GetLastError();
    return kVariableWriteFailed;
  }
  // A write that reports success but covers fewer bytes is a separate error, since the variable
  // would be left half written.
  if (written != size) {
    *last_error = ::GetLastError();
    return kVariableWriteSize;
  }
  return kOk;
}

TargetProcess::TargetProcess(HANDLE process, DWORD process_id) : process_id_(process_id) {
  HANDLE duplicate = nullptr;
  const BOOL duplicated = ::DuplicateHandle(::GetCurrentProcess(), process, ::GetCurrentProcess(),
                                            &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS);
  CHECK(duplicated);
  process_.Set(duplicate);
}

TargetProcess::~TargetProcess() {
  // A wait that fails also counts as not ended, so the process is terminated then too. The members
  // go afterwards, so the server is destroyed once the child has exited or been told to.
  if (process_.is_valid() && ::WaitForSingleObject(process_.get(), 50) != WAIT_OBJECT_0) {
    ::TerminateProcess(process_.get(), 1);
  }
}

// Reads the child's memory at the marker's address in this process. An unreadable address gives a
// read error, while readable memory with another value means that something else is loaded there.
SandboxResult TargetProcess::CheckMarker(const volatile uint32_t* marker, DWORD* last_error) {
  uint32_t value = 0;
  SIZE_T read = 0;
  if (!::ReadProcessMemory(process_.get(), const_cast<const uint32_t*>(marker), &value,
                           sizeof(value), &read)) {
    *last_error = ::GetLastError();
    return kVariableReadFailed;
  }
  if (read != sizeof(value)) return kVariableReadSize;
  if (value != *marker) return kBadTargetBase;
  return kOk;
}

SandboxResult TargetProcess::VerifyExecutable(DWORD* last_error) {
  if (!process_.is_valid()) return kUnexpectedCall;
  // Both markers must match, and the first one that does not decides the result.
  for (const volatile uint32_t* marker : {&g_target_marker_low, &g_target_marker_high}) {
    if (const SandboxResult result = CheckMarker(marker, last_error); result != kOk) return result;
  }
  return kOk;
}

SandboxResult TargetProcess::Init(const PolicyBlock* policy, std::span<const uint8_t> delegate_data,
                                  size_t ipc_size, WaitPool* pool, Dispatcher* dispatcher,
                                  DWORD* last_error) {
  // Once a server exists, a second call is refused, so a block in use is not replaced.
  if (!process_.is_valid() || !pool || !dispatcher || ipc_server_) return kUnexpectedCall;
  if (const SandboxResult result = VerifyExecutable(last_error); result != kOk) return result;

  const uint64_t policy_size = policy ? kPolicyBlockSize : 0;
  const uint64_t delegate_size = delegate_data.size();
  // The block holds the IPC area, then the policy if there is one, then the delegate data. With an
  // 8192-byte IPC area, no policy and 100 bytes of data, the data starts at 8192 and the total is
  // 8292. The sum must fit in 32 bits because the section is created with a high size word of 0.
  const uint64_t shared_mem_size = ipc_size + policy_size + delegate_size;
  CHECK(shared_mem_size <= std::numeric_limits<DWORD>::max());

  section_.Set(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | SEC_COMMIT, 0,
                                    static_cast<DWORD>(shared_mem_size), nullptr));
  if (!section_.is_valid()) {
    *last_error = ::GetLastError();
    return kSectionCreateFailed;
  }
  // A length of 0 maps the whole section.
  view_.address = ::MapViewOfFile(section_.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
  if (!view_.address) {
    *last_error = ::GetLastError();
    return kSectionMapFailed;
  }
  view_.size = static_cast<size_t>(shared_mem_size);

  uint8_t* const block = shared_block();
  uint64_t current_offset = ipc_size;
  if (policy) {
    CopyPolicyBlockRebased(*policy, block + current_offset);
    current_offset += policy_size;
  }
  if (delegate_size) {
    std::memcpy(block + current_offset, delegate_data.data(), delegate_data.size());
    current_offset += delegate_size;
  }
  // Confirms that the parts copied add up to the size reserved for them.
  CHECK(current_offset == shared_mem_size);

  const uint64_t ipc_size_value = ipc_size;
  SandboxResult result =
      WriteVariable(&g_shared_ipc_size, &ipc_size_value, sizeof(ipc_size_value), last_error);
  if (result != kOk) return result;
  // Sizes of absent parts are not written, so the child's variable keeps its initial value.
  if (policy) {
    result = WriteVariable(&g_shared_policy_size, &policy_size, sizeof(policy_size), last_error);
    if (result != kOk) return result;
  }
  if (delegate_size) {
    result = WriteVariable(&g_shared_delegate_data_size, &delegate_size, sizeof(delegate_size),
                           last_error);
    if (result != kOk) return result;
  }

  ipc_server_ = std::make_unique<SharedMemIpcServer>(process_.get(), process_id_, pool, dispatcher);
  if (!ipc_server_->Init(block, ipc_size, kIpcChannelSize)) return kNoSpace;
  // From here the server unmaps the view. The flag on the next line must go with this call, or the
  // same address would be unmapped twice.
  ipc_server_->AdoptView(ScopedMappedView(view_.address));
  view_.handed_over = true;

  HANDLE child_section = nullptr;
  // The child's handle allows querying and mapping for reading and writing, but not, for instance,
  // mapping as executable.
  if (!::DuplicateHandle(::GetCurrentProcess(), section_.get(), process_.get(), &child_section,
                         SECTION_QUERY | SECTION_MAP_WRITE | SECTION_MAP_READ, FALSE, 0)) {
    *last_error = ::GetLastError();
    return kSectionDuplicateFailed;
  }
  // Widened to 64 bits so that the variable has one size whatever the pointer size.
  const uint64_t child_section_value = reinterpret_cast<uintptr_t>(child_section);
  return WriteVariable(&g_shared_section, &child_section_value, sizeof(child_section_value),
                       last_error);
}

}  // namespace sandbox

/*
 * Opens threads and the token of a child, and starts threads in it, on the child's behalf. Each
 * function first gets a handle in the broker and then duplicates it into the child, so the value
 * it reports means something only in the child's handle table. That value stays 0 unless the
 * duplication worked, and the status tells why.
 */
#include "sandbox/win/src/broker/dispatch/process_thread_actions.h"

#include <winternl.h>

#include "base/win/scoped_handle.h"
#include "sandbox/win/src/config/filesystem_policy.h"

extern "C" {
NTSTATUS NTAPI NtOpenThread(PHANDLE thread, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                            CLIENT_ID* client_id);
NTSTATUS NTAPI NtOpenProcessTokenEx(HANDLE process, ACCESS_MASK access, ULONG handle_attributes,
                                    PHANDLE token);
}

namespace sandbox {
namespace {

using base::win::ScopedHandle;

// Moves OBJECT into CHILD; false leaves nothing behind in either process.
bool MoveIntoChild(HANDLE child, ScopedHandle object, uint64_t* child_value) {
  HANDLE in_child = nullptr;
  // DUPLICATE_CLOSE_SOURCE closes the source even when the call fails, so the wrapper gives up
  // ownership with Take() first; keeping it would close the handle twice.
  if (!::DuplicateHandle(::GetCurrentProcess(), object.Take(), child, &in_child, 0, FALSE,
                         DUPLICATE_CLOSE_SOURCE | DUPLICATE_SAME_ACCESS)) {
    return false;
  }
  *child_value = reinterpret_cast<uintptr_t>(in_child);
  return true;
}

}  // namespace

ChildHandleResult OpenThreadForChild(HANDLE child, DWORD child_id, uint32_t desired_access,
                                     uint32_t thread_id) {
  ChildHandleResult result;
  OBJECT_ATTRIBUTES attributes;
  // No name and no flags: the client id alone selects the thread.
  InitializeObjectAttributes(&attributes, nullptr, 0, nullptr, nullptr);
  CLIENT_ID client_id = {};
  client_id.UniqueProcess = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(child_id));
  client_id.UniqueThread = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(thread_id));
  // The broker's own handle may also ask who owns the thread; the child gets
  // only what it asked for.
  HANDLE raw = nullptr;
  const NTSTATUS status = ::NtOpenThread(&raw, desired_access | THREAD_QUERY_LIMITED_INFORMATION,
                                         &attributes, &client_id);
  result.status = static_cast<uint32_t>(status);
  if (!NT_SUCCESS(status)) return result;
  ScopedHandle thread(raw);
  // A failed lookup returns 0, which is no child's id, so it is refused too; the wrapper closes
  // the thread on return.
  if (::GetProcessIdOfThread(thread.get()) != child_id) {
    result.status = kStatusAccessDenied;
    return result;
  }
  // MAXIMUM_ALLOWED names no fixed set of rights, so the handle is copied with what it was
  // granted. Otherwise the added query right is dropped again: a request for 0x0002 is opened with
  // 0x0802 and reaches the child as 0x0002.
  const bool same_access = (desired_access & MAXIMUM_ALLOWED) != 0;
  HANDLE in_child = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), thread.Take(), child, &in_child,
                         same_access ? 0 : desired_access, FALSE,
                         DUPLICATE_CLOSE_SOURCE | (same_access ? DUPLICATE_SAME_ACCESS : 0))) {
    result.status = kStatusAccessDenied;
    return result;
  }
  result.child_handle = reinterpret_cast<uintptr_t>(in_child);
  return result;
}

ChildHandleResult OpenProcessTokenForChild(HANDLE child, uint32_t desired_access,
                                           uint32_t handle_attributes) {
  ChildHandleResult result;
  HANDLE raw = nullptr;
  // Nothing is added to the requested access here, so the token can move on with the same access.
  const NTSTATUS status = ::NtOpenProcessTokenEx(child, desired_access, handle_attributes, &raw);
  result.status = static_cast<uint32_t>(status);
  if (!NT_SUCCESS(status)) return result;
  if (!MoveIntoChild(child, ScopedHandle(raw), &result.child_handle)) {
    result.status = kStatusAccessDenied;
  }
  return result;
}

ChildHandleResult CreateThreadForChild(HANDLE child, uint64_t stack_size, uint64_t start_address,
                                       uint64_t parameter, uint32_t creation_flags,
                                       CreateThreadFailure* failure) {
  ChildHandleResult result;
  *failure = CreateThreadFailure::kNone;
  // The start address and the parameter are addresses in the child, passed on without being read
  // here. A stack size of 0 selects the default.
  ScopedHandle thread(::CreateRemoteThread(
      child, nullptr, static_cast<SIZE_T>(stack_size),
      reinterpret_cast<LPTHREAD_START_ROUTINE>(static_cast<uintptr_t>(start_address)),
      reinterpret_cast<void*>(static_cast<uintptr_t>(parameter)), creation_flags, nullptr));
  if (!thread.is_valid()) {
    // Read at once, before another call can replace the error.
    result.status = ::GetLastError();
    *failure = CreateThreadFailure::kCreate;
    return result;
  }
  HANDLE in_child = nullptr;
  // The source stays open here and the wrapper closes it on return; closing a thread handle does
  // not end the thread.
  if (!::DuplicateHandle(::GetCurrentProcess(), thread.get(), child, &in_child, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    result.status = ERROR_ACCESS_DENIED;
    *failure = CreateThreadFailure::kDuplicate;
    return result;
  }
  result.child_handle = reinterpret_cast<uintptr_t>(in_child);
  return result;
}

}  // namespace sandbox

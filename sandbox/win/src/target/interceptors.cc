/*
 * Stands between the child's calls and the system. Most interceptors here try the real entry point
 * first and, when it fails, check the caller's pointers and then duplicate a handle to the
 * process's own thread or process, or send the request to the broker. Brokered file calls first
 * pass NameOf and BrokerMayBeAsked, which evaluates the policy locally. CallBroker carries
 * requests through the shared IPC area, and status, handle and extra values return in a
 * CallAnswer. Process state steers the paths: broker requests wait until Init has been called, and
 * impersonation is handled differently until the process has reverted to itself.
 */
#include "sandbox/win/src/target/interceptors.h"

#include <cstdint>
#include <string_view>

#include "sandbox/win/src/common/nt_function_table.h"
#include "sandbox/win/src/common/target_variables.h"
#include "sandbox/win/src/target/child_policy.h"
#include "sandbox/win/src/target/crosscall_client.h"
#include "sandbox/win/src/target/interceptor_memory.h"
#include "sandbox/win/src/target/process_state.h"
#include "sandbox/win/src/target/sharedmem_ipc_client.h"
#include "sandbox/win/src/target/target_shared_block.h"
#include "sandbox/win/src/target/wine_file_refusal.h"

namespace sandbox {
namespace {

constexpr NTSTATUS kStatusSuccess = 0;
// Negative as a signed NTSTATUS, so it fails the status >= 0 tests below. The file interceptors
// compare with this exact value: another failure, such as a missing file, goes back to the caller
// without a broker request.
constexpr NTSTATUS kStatusAccessDenied = static_cast<NTSTATUS>(0xC0000022);
constexpr ULONG kThreadImpersonationToken = 5;
constexpr ULONG kFileRenameInformation = 10;
constexpr ULONG kObjectBasicInformation = 0;
constexpr ULONG kObjectNameInformation = 1;
constexpr ULONG kMaxFileOptions = 0xFFFFFF;
constexpr ULONG kFileOpen = 1;
// The sizes the two attribute queries fill in. The basic record is four 8-byte times plus a 4-byte
// attribute field, padded to 40; the network-open record adds two 8-byte sizes, which gives 56.
constexpr size_t kBasicInformationSize = 40;
constexpr size_t kNetworkOpenInformationSize = 56;
// Room for a 16-byte UNICODE_STRING followed by 520 bytes of name, which is 260 UTF-16 units. A
// longer name makes the query fail, and TargetNtCreateSection then makes the direct call.
constexpr size_t kObjectNameBufferSize = 536;
// The pseudo-handles for the calling process and thread. They mean "self" to whoever uses them, so
// DuplicateFromSelf turns them into real handles before a caller gets one.
HANDLE const kCurrentProcess = reinterpret_cast<HANDLE>(-1);
HANDLE const kCurrentThread = reinterpret_cast<HANDLE>(-2);

using NtDuplicateObjectFunction = NTSTATUS(WINAPI*)(HANDLE source_process, HANDLE source,
                                                    HANDLE target_process, PHANDLE target,
                                                    ACCESS_MASK access, ULONG attributes,
                                                    ULONG options);
using NtQueryObjectFunction = NTSTATUS(WINAPI*)(HANDLE object, ULONG info_class, PVOID info,
                                                ULONG length, PULONG returned);

// The ids in this thread's TEB.
uint64_t CurrentProcessId() {
  // On x64 the gs segment addresses the TEB, so the id is read with a single load and no imported
  // function, which keeps it usable before imports are bound.
  uint64_t id;
  asm volatile("movq %%gs:0x40, %0" : "=r"(id));
  return id;
}
uint64_t CurrentThreadId() {
  uint64_t id;
  asm volatile("movq %%gs:0x48, %0" : "=r"(id));
  return id;
}

uint64_t IdOf(HANDLE value) { return reinterpret_cast<uintptr_t>(value); }

// Opens something this process already holds, with the access the caller asked for. Options are 0,
// so ACCESS is applied rather than the source's rights copied, and attributes are 0, so the new
// handle is not inheritable.
NTSTATUS DuplicateFromSelf(HANDLE source, ACCESS_MASK access, PHANDLE target) {
  const auto duplicate = NtFunction<NtDuplicateObjectFunction>(kNtDuplicateObjectSlot);
  if (!duplicate) return kStatusAccessDenied;
  return duplicate(kCurrentProcess, source, kCurrentProcess, target, access, 0, 0);
}

template <typename... Args>
SandboxResult CallBroker(IpcTag tag, CallAnswer* answer, const Args&... args) {
  // The area may be absent, and then there is no channel to ask through. The callers treat any
  // result but kOk alike, so this ends as their original failure.
  uint8_t* area = SharedIpcArea();
  if (!area) return kNoSpace;
  SharedMemIpcClient client(area, static_cast<size_t>(g_shared_ipc_size), kIpcChannelSize);
  return SendRequest(&client, tag, answer, args...);
}

// A handle the broker opens for this process; FAILURE stands when the broker
// cannot be asked.
template <typename... Args>
NTSTATUS HandleFromBroker(NTSTATUS failure, HANDLE* handle, IpcTag tag, const Args&... args) {
  CallAnswer answer;
  if (CallBroker(tag, &answer, args...) != kOk) return failure;
  const auto brokered = static_cast<NTSTATUS>(answer.status);
  // The caller's handle is written on success alone; on a refusal its variable keeps what it held.
  // A status of 0xC0000022 turns negative in the cast above and skips this line.
  if (brokered >= 0) *handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(answer.handle));
  return brokered;
}

// A file the broker opens for this process, with the I/O status of the open;
// FAILURE stands when the broker cannot be asked.
template <typename... Args>
NTSTATUS FileFromBroker(NTSTATUS failure, PHANDLE file, PIO_STATUS_BLOCK io, IpcTag tag,
                        const Args&... args) {
  CallAnswer answer;
  if (CallBroker(tag, &answer, args...) != kOk) return failure;
  const auto brokered = static_cast<NTSTATUS>(answer.status);
  // Neither the handle nor the I/O block is touched on a refusal, so both outputs are filled
  // together or not at all. On success the first extended value becomes the Information field.
  if (brokered < 0) return brokered;
  *file = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(answer.handle));
  io->Status = brokered;
  io->Information = static_cast<ULONG_PTR>(answer.extended[0]);
  return brokered;
}

// An object name the broker may be asked about: no root directory, a name,
// no NUL inside it.
bool NameOf(const OBJECT_ATTRIBUTES* attributes, std::wstring_view* name) {
  // The order of these tests matters: each pointer is probed before the field behind it is read. A
  // root directory is refused because the name would then be relative to a handle, and the policy
  // could not be matched against the full path.
  if (!Readable(attributes, sizeof(*attributes)) || attributes->RootDirectory ||
      !Readable(attributes->ObjectName, sizeof(UNICODE_STRING))) {
    return false;
  }
  const UNICODE_STRING* string = attributes->ObjectName;
  if (string->Length == 0 || string->Length % 2 || !Readable(string->Buffer, string->Length)) {
    return false;
  }
  // Length counts bytes and the buffer need not end in a NUL: a Length of 6 gives three
  // characters. An odd Length was refused above, so the division loses nothing.
  const size_t length = string->Length / sizeof(wchar_t);
  for (size_t i = 0; i < length; ++i) {
    if (string->Buffer[i] == 0) return false;
  }
  *name = std::wstring_view(string->Buffer, length);
  // The view points into the caller's buffer and owns nothing, so it is good for the duration of
  // the intercepted call and must not be kept.
  return true;
}

// The common conditions of the brokered file calls after a refusal.
bool BrokerMayBeAsked(IpcTag tag, std::wstring_view name, uint32_t access, uint32_t open_only) {
  if (!g_target_state.process_state.InitCalled() || !SharedIpcArea()) return false;
  // The policy addresses parameters by position, so name, access and the open-only flag must stay
  // in this order, and the count passed below must equal the array's length.
  const ParamView params[] = {ParamView::String(name), ParamView::Number(access),
                              ParamView::Number(open_only)};
  const ChildPolicyResult verdict = EvaluateChildPolicy(tag, params, 3);
  // Both parts are needed: a rule has to match, and its action has to be to ask the broker. No
  // match, or a match with another action, leaves the caller with the direct call's refusal.
  return verdict.match == kMatch && verdict.action == kAskBroker;
}

// The direct call, or under Wine's stand-in its refusal.
template <typename Call>
NTSTATUS DirectCall(Call call) {
  // Returning the refusal without running CALL lets the interceptors continue exactly as if the
  // system had said no, so their broker path works unchanged.
  if (LoweredLockdownUnderWine()) return kStatusAccessDenied;
  return call();
}

// Whether HANDLE was opened with every right in ACCESS, as the system says.
bool HandleGrants(HANDLE handle, ACCESS_MASK access) {
  const auto query = NtFunction<NtQueryObjectFunction>(kNtQueryObjectSlot);
  if (!query) return false;
  // Fourteen ULONGs, 56 bytes in all, the length the system expects for this class. Only
  // granted_access is used afterwards.
  struct {
    ULONG attributes;
    ACCESS_MASK granted_access;
    ULONG rest[12];
  } basic = {};
  ULONG returned = 0;
  // Every requested bit must be present. A handle with 0x120089 asked for DELETE, 0x10000, gives 0
  // after the mask and so false; a failed query also counts as not granted.
  return query(handle, kObjectBasicInformation, &basic, sizeof(basic), &returned) >= 0 &&
         (basic.granted_access & access) == access;
}

}  // namespace

NTSTATUS TargetNtSetInformationThread(NtSetInformationThreadFunction original, HANDLE thread,
                                      ULONG info_class, PVOID info, ULONG length) {
  // Before the token is lowered, the main thread keeps its impersonation.
  if (info_class == kThreadImpersonationToken && !g_target_state.process_state.RevertedToSelf()) {
    // The caller is told that its token was set although nothing was done. The test looks at the
    // information class and not at which thread the handle names; other classes go straight
    // through.
    return kStatusSuccess;
  }
  return original(thread, info_class, info, length);
}

NTSTATUS TargetNtOpenThreadToken(NtOpenThreadTokenFunction original, HANDLE thread,
                                 ACCESS_MASK access, BOOLEAN open_as_self, PHANDLE token) {
  // With FALSE the access check uses the thread's current impersonation token instead of the
  // process token. Until the process reverts to itself, the caller's choice is overridden.
  if (!g_target_state.process_state.RevertedToSelf()) open_as_self = FALSE;
  return original(thread, access, open_as_self, token);
}

NTSTATUS TargetNtOpenThreadTokenEx(NtOpenThreadTokenExFunction original, HANDLE thread,
                                   ACCESS_MASK access, BOOLEAN open_as_self, ULONG attributes,
                                   PHANDLE token) {
  if (!g_target_state.process_state.RevertedToSelf()) open_as_self = FALSE;
  return original(thread, access, open_as_self, attributes, token);
}

NTSTATUS TargetNtOpenThread(NtOpenThreadFunction original, PHANDLE thread, ACCESS_MASK access,
                            POBJECT_ATTRIBUTES attributes, CLIENT_ID* client_id) {
  // Under Wine's stand-in only the broker, which checks the thread's
  // process, opens a thread other than the caller's.
  const NTSTATUS status =
      DirectCall([&] { return original(thread, access, attributes, client_id); });
  if (status >= 0 || !g_target_state.process_state.InitCalled()) return status;
  // A client id that names a process is left to the direct call's answer, since the request below
  // carries a thread id and no process id.
  if (!Writable(thread, sizeof(*thread)) || !Readable(client_id, sizeof(*client_id)) ||
      client_id->UniqueProcess) {
    return status;
  }
  // The broker request has no field for a name, a root directory or a security descriptor, so
  // attributes that carry one keep the original failure instead of being dropped silently.
  if (attributes && (!Readable(attributes, sizeof(*attributes)) || attributes->ObjectName ||
                     attributes->RootDirectory || attributes->SecurityDescriptor)) {
    return status;
  }
  const uint64_t thread_id = IdOf(client_id->UniqueThread);
  // The calling thread needs no broker: its pseudo-handle is duplicated with the requested access.
  // The duplication's own status is returned, in place of the first failure.
  if (thread_id == CurrentThreadId()) return DuplicateFromSelf(kCurrentThread, access, thread);

  return HandleFromBroker(status, thread, IpcTag::kNtOpenThread, static_cast<uint32_t>(access),
                          static_cast<uint32_t>(thread_id));
}

NTSTATUS TargetNtOpenProcess(NtOpenProcessFunction original, PHANDLE process, ACCESS_MASK access,
                             POBJECT_ATTRIBUTES attributes, CLIENT_ID* client_id) {
  // Under Wine's stand-in no other process is opened at all.
  const NTSTATUS status =
      DirectCall([&] { return original(process, access, attributes, client_id); });
  if (status >= 0 || !Writable(process, sizeof(*process)) ||
      !Readable(client_id, sizeof(*client_id))) {
    return status;
  }
  // Only the caller's own id gets a second chance. No broker takes part, so unlike the thread case
  // this works without Init having been called.
  if (IdOf(client_id->UniqueProcess) != CurrentProcessId()) return status;
  return DuplicateFromSelf(kCurrentProcess, access, process);
}

NTSTATUS TargetNtOpenProcessTokenEx(NtOpenProcessTokenExFunction original, HANDLE process,
                                    ACCESS_MASK access, ULONG attributes, PHANDLE token) {
  const NTSTATUS status = original(process, access, attributes, token);
  // The comparison is with the pseudo-handle value, so a real handle to this same process does not
  // qualify and gets the direct status back.
  if (status >= 0 || process != kCurrentProcess || !Writable(token, sizeof(*token)) ||
      !g_target_state.process_state.InitCalled()) {
    return status;
  }
  return HandleFromBroker(status, token, IpcTag::kNtOpenProcessTokenEx,
                          static_cast<uint32_t>(access), static_cast<uint32_t>(attributes));
}

NTSTATUS TargetNtOpenProcessToken(NtOpenProcessTokenFunction original, HANDLE process,
                                  ACCESS_MASK access, PHANDLE token) {
  const NTSTATUS status = original(process, access, token);
  if (status >= 0 || process != kCurrentProcess || !Writable(token, sizeof(*token)) ||
      !g_target_state.process_state.InitCalled()) {
    return status;
  }
  // Shares the tag of the Ex form and sends 0 for the handle attributes this older signature
  // lacks, so one broker handler can serve both.
  return HandleFromBroker(status, token, IpcTag::kNtOpenProcessTokenEx,
                          static_cast<uint32_t>(access), uint32_t{0});
}

HANDLE TargetCreateThread(CreateThreadFunction original, LPSECURITY_ATTRIBUTES attributes,
                          SIZE_T stack_size, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                          DWORD flags, LPDWORD thread_id) {
  // Inside the sandbox the real CreateThread is used once the csrss connection is recorded; before
  // that the call goes straight to the broker. A null result from the real function also falls
  // through to the broker.
  if (original &&
      (g_target_state.csrss_connected.load(std::memory_order_acquire) || !IsSandboxedProcess())) {
    HANDLE thread = original(attributes, stack_size, start, parameter, flags, thread_id);
    if (thread) return thread;
  }
  // Security attributes cannot be expressed in the request, so a call that has them fails here
  // rather than creating a thread with different settings.
  if (!g_target_state.process_state.InitCalled() || attributes || !start) return nullptr;
  if (thread_id && !Writable(thread_id, sizeof(*thread_id))) return nullptr;
  CallAnswer answer;
  // Stack size and start address travel as pointers to keep their full 64 bits; the flags fit in
  // 32. The status that comes back is a Win32 error code, not an NTSTATUS, which is why it goes
  // into the last error.
  if (CallBroker(IpcTag::kCreateThread, &answer,
                 reinterpret_cast<const void*>(static_cast<uintptr_t>(stack_size)),
                 reinterpret_cast<const void*>(start), static_cast<const void*>(parameter),
                 static_cast<uint32_t>(flags)) != kOk) {
    return nullptr;
  }
  ::SetLastError(answer.status);
  if (answer.status != ERROR_SUCCESS) return nullptr;
  HANDLE thread = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(answer.handle));
  if (thread_id) *thread_id = ::GetThreadId(thread);
  return thread;
}

NTSTATUS TargetNtCreateFile(NtCreateFileFunction original, PHANDLE file, ACCESS_MASK access,
                            POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK io,
                            PLARGE_INTEGER allocation_size, ULONG file_attributes, ULONG share,
                            ULONG disposition, ULONG options, PVOID ea, ULONG ea_length) {
  const NTSTATUS status = DirectCall([&] {
    return original(file, access, attributes, io, allocation_size, file_attributes, share,
                    disposition, options, ea, ea_length);
  });
  if (status != kStatusAccessDenied) return status;
  std::wstring_view name;
  // Outputs are probed before the broker is asked, so that no handle is opened which could not
  // then be delivered. Options beyond 24 bits are refused as well.
  if (!Writable(file, sizeof(*file)) || !Writable(io, sizeof(*io)) || options > kMaxFileOptions ||
      !NameOf(attributes, &name)) {
    return status;
  }
  // A plain open of an existing file reports 1; a disposition that may create or overwrite reports
  // 0, so that rules can tell the two apart.
  if (!BrokerMayBeAsked(IpcTag::kNtCreateFile, name, access, disposition == kFileOpen ? 1 : 0)) {
    return status;
  }
  return FileFromBroker(status, file, io, IpcTag::kNtCreateFile, name,
                        static_cast<uint32_t>(attributes->Attributes),
                        static_cast<uint32_t>(access), static_cast<uint32_t>(file_attributes),
                        static_cast<uint32_t>(share), static_cast<uint32_t>(disposition),
                        static_cast<uint32_t>(options));
}

NTSTATUS TargetNtOpenFile(NtOpenFileFunction original, PHANDLE file, ACCESS_MASK access,
                          POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK io, ULONG share,
                          ULONG options) {
  const NTSTATUS status =
      DirectCall([&] { return original(file, access, attributes, io, share, options); });
  if (status != kStatusAccessDenied) return status;
  std::wstring_view name;
  if (!Writable(file, sizeof(*file)) || !Writable(io, sizeof(*io)) || options > kMaxFileOptions ||
      !NameOf(attributes, &name)) {
    return status;
  }
  if (!BrokerMayBeAsked(IpcTag::kNtOpenFile, name, access, 1)) return status;
  return FileFromBroker(
      status, file, io, IpcTag::kNtOpenFile, name, static_cast<uint32_t>(attributes->Attributes),
      static_cast<uint32_t>(access), static_cast<uint32_t>(share), static_cast<uint32_t>(options));
}

namespace {

// Expects the status of a direct call already made, and SIZE bytes of room at INFORMATION. The
// buffer travels as an in-out one, so the broker's record lands in it through the request itself.
// The policy sees access 0 and an open-only request, since a query opens nothing for the caller.
NTSTATUS QueryThroughBroker(NTSTATUS status, IpcTag tag, POBJECT_ATTRIBUTES attributes,
                            PVOID information, uint32_t size) {
  if (status != kStatusAccessDenied || !Writable(information, size)) return status;
  std::wstring_view name;
  if (!NameOf(attributes, &name) || !BrokerMayBeAsked(tag, name, 0, 1)) return status;
  CallAnswer answer;
  if (CallBroker(tag, &answer, name, static_cast<uint32_t>(attributes->Attributes),
                 InOutBuffer{information, size}) != kOk) {
    return status;
  }
  return static_cast<NTSTATUS>(answer.status);
}

}  // namespace

NTSTATUS TargetNtQueryAttributesFile(NtQueryAttributesFileFunction original,
                                     POBJECT_ATTRIBUTES attributes, PVOID information) {
  return QueryThroughBroker(DirectCall([&] { return original(attributes, information); }),
                            IpcTag::kNtQueryAttributesFile, attributes, information,
                            kBasicInformationSize);
}

NTSTATUS TargetNtQueryFullAttributesFile(NtQueryAttributesFileFunction original,
                                         POBJECT_ATTRIBUTES attributes, PVOID information) {
  return QueryThroughBroker(DirectCall([&] { return original(attributes, information); }),
                            IpcTag::kNtQueryFullAttributesFile, attributes, information,
                            kNetworkOpenInformationSize);
}

NTSTATUS TargetNtSetInformationFile(NtSetInformationFileFunction original, HANDLE file,
                                    PIO_STATUS_BLOCK io, PVOID information, ULONG length,
                                    ULONG info_class) {
  const auto direct = [&] { return original(file, io, information, length, info_class); };
  // Starting from the refusal lets the brokered rename case simply break out of the switch and
  // meet the same test as a direct call that was denied.
  NTSTATUS status = kStatusAccessDenied;
  switch (LoweredLockdownUnderWine() ? SetFileInformationFor(info_class)
                                     : SetFileInformation::kDirect) {
    case SetFileInformation::kDirect:
      status = direct();
      break;
    case SetFileInformation::kDirectWithDelete:
      // The right is read from the handle itself, not from a path: a handle opened without DELETE
      // is refused even where the rules would allow deletion.
      return HandleGrants(file, DELETE) ? direct() : kStatusAccessDenied;
    case SetFileInformation::kRefused:
      return kStatusAccessDenied;
    case SetFileInformation::kBrokeredRename:
      break;
  }
  if (status != kStatusAccessDenied || info_class != kFileRenameInformation) return status;
  // At least 24 bytes make the fixed fields, which end at byte 20, readable and keep length - 20
  // below from wrapping. The upper bound keeps the record within the stack copy.
  if (length < 24 || length > kMaxChannelSize || !Writable(io, sizeof(*io)) ||
      !Readable(information, length)) {
    return status;
  }
  // FILE_RENAME_INFORMATION: replace flag, root directory, name length, name.
  const auto* bytes = static_cast<const uint8_t*>(information);
  const auto root = *reinterpret_cast<const uint64_t*>(bytes + 8);
  const auto name_length = *reinterpret_cast<const uint32_t*>(bytes + 16);
  // With a length of 52, up to 32 bytes of name fit after offset 20, so a name_length of 32 passes
  // and 34 is refused. A root directory would make the name relative, and the policy needs the
  // full name.
  if (root || name_length < 8 || name_length > length - 20 || name_length % 2) return status;
  const auto* name_chars = reinterpret_cast<const wchar_t*>(bytes + 20);
  const std::wstring_view name(name_chars, name_length / sizeof(wchar_t));
  for (wchar_t c : name) {
    if (c == 0) return status;
  }
  if (!BrokerMayBeAsked(IpcTag::kNtSetInfoRename, name, 0, 1)) return status;
  // The request's buffers are copied back after the call; the caller's
  // information may be read-only, so a stack copy goes instead.
  alignas(8) uint8_t copy[kMaxChannelSize];
  for (ULONG i = 0; i < length; ++i) copy[i] = bytes[i];
  CallAnswer answer;
  if (CallBroker(IpcTag::kNtSetInfoRename, &answer, static_cast<const void*>(file),
                 InOutBuffer{io, sizeof(IO_STATUS_BLOCK)}, InOutBuffer{copy, length},
                 static_cast<uint32_t>(length), static_cast<uint32_t>(info_class)) != kOk) {
    return status;
  }
  // These assignments come after the call because the I/O block was also an in-out buffer; the
  // answer's extended values have the last word over what was copied back.
  io->Status = static_cast<NTSTATUS>(answer.extended[0]);
  io->Information = static_cast<ULONG_PTR>(answer.extended[1]);
  return static_cast<NTSTATUS>(answer.status);
}

// This and the next two give fixed answers and leave the real entry point uncalled. TRUE reports a
// successful initialization, so loading the library can go on.
BOOL TargetGdiDllInitialize(GdiDllInitializeFunction, HANDLE, DWORD, LPVOID) { return TRUE; }

HGDIOBJ TargetGetStockObject(GetStockObjectFunction, int) { return nullptr; }

// A nonzero atom means success to the caller, although no class has been registered.
ATOM TargetRegisterClassW(RegisterClassWFunction, const WNDCLASSW*) { return 1; }

NTSTATUS TargetNtCreateSection(NtCreateSectionFunction original, PHANDLE section,
                               ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                               PLARGE_INTEGER maximum_size, ULONG protection,
                               ULONG allocation_attributes, HANDLE file) {
  const auto direct = [&] {
    return original(section, access, attributes, maximum_size, protection, allocation_attributes,
                    file);
  };
  // Only the exact shape of an image section request is looked up in the policy: SEC_IMAGE alone,
  // execute protection and no attributes or size. Any other combination is passed on unchanged.
  if (allocation_attributes != SEC_IMAGE || !(access & SECTION_MAP_EXECUTE) ||
      protection != PAGE_EXECUTE || attributes || maximum_size || !file || !section) {
    return direct();
  }
  const auto query = NtFunction<NtQueryObjectFunction>(kNtQueryObjectSlot);
  if (!query || !SharedPolicy()) return direct();
  alignas(8) uint8_t buffer[kObjectNameBufferSize];
  ULONG returned = 0;
  // Gets the name from the file handle rather than from the caller, so the policy judges the file
  // that is really open. The string's Buffer points into this same stack buffer.
  if (query(file, kObjectNameInformation, buffer, sizeof(buffer), &returned) < 0) return direct();
  const auto* name = reinterpret_cast<const UNICODE_STRING*>(buffer);
  if (!name->Buffer || name->Length == 0) return direct();
  const ParamView params[] = {
      ParamView::String(std::wstring_view(name->Buffer, name->Length / sizeof(wchar_t)))};
  const ChildPolicyResult verdict = EvaluateChildPolicy(IpcTag::kNtCreateSection, params, 1);
  if (verdict.match != kMatch || verdict.action != kReturnConst) return direct();
  // The rule's constant is itself a handle value valid in this process. The caller receives a
  // duplicate, so closing it leaves the kept handle usable for the next request; if duplication
  // fails, the direct call still decides.
  const auto constant = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(verdict.constant));
  if (DuplicateFromSelf(constant, access, section) < 0) return direct();
  return kStatusSuccess;
}

}  // namespace sandbox

/*
 * Creates the server end of the crash handler's pipe and runs single request-reply exchanges as
 * its client. A first instance takes its access rules from a descriptor that is built on the first
 * call and then shared through a function-local static; if the build fails, the constant bytes
 * below serve in its place. Later instances and the client do not use the descriptor.
 */
#include "kestrel/util/registration_protocol_win.h"

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>
// clang-format on

#include <cstring>
#include <mutex>

#include "base/logging.h"
#include "base/win/scoped_handle.h"
#include "base/win/scoped_local_alloc.h"

namespace kestrel {

namespace {

// Self-relative; no owner, group or DACL; a SACL with one mandatory label
// ACE for S-1-16-0 (untrusted).
constexpr uint8_t kFallbackSecurityDescriptor[] = {
    0x01, 0x00, 0x10, 0x80,                          // revision 1, control 0x8010
    0x00, 0x00, 0x00, 0x00,                          // owner
    0x00, 0x00, 0x00, 0x00,                          // group
    0x14, 0x00, 0x00, 0x00,                          // SACL at 20
    0x00, 0x00, 0x00, 0x00,                          // DACL
    0x02, 0x00, 0x1C, 0x00, 0x01, 0x00, 0x00, 0x00,  // ACL revision 2, size 28, one ACE
    0x11, 0x00, 0x14, 0x00,                          // mandatory label, flags 0, size 20
    0x00, 0x00, 0x00, 0x00,                          // mask
    0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10,  // S-1-16
    0x00, 0x00, 0x00, 0x00,                          // -0
};
static_assert(sizeof(kFallbackSecurityDescriptor) == 48);

struct PipeDescriptor {
  base::win::ScopedSecurityDescriptor data;
  size_t size = 0;
};

// Works in two steps because SDDL has no alias for the current user: the text gives the fixed
// entries and the label, then an entry for the user is merged in.
PipeDescriptor BuildPipeSecurityDescriptor() {
  base::win::ScopedSecurityDescriptor base_descriptor;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          L"D:(A;;GA;;;SY)(A;;GWGR;;;S-1-15-2-1)S:(ML;;;;;S-1-16-0)", SDDL_REVISION_1,
          base_descriptor.Receive(), nullptr)) {
    PLOG(ERROR) << "ConvertStringSecurityDescriptorToSecurityDescriptor";
    return {};
  }
  EXPLICIT_ACCESS_W access = {};
  wchar_t current_user[] = L"CURRENT_USER";
  ::BuildExplicitAccessWithNameW(&access, current_user, GENERIC_ALL, GRANT_ACCESS, NO_INHERITANCE);
  ULONG size = 0;
  PipeDescriptor built;
  // Passing the old descriptor keeps its DACL entries and label beside the new entry. The error
  // comes back as the result, not through GetLastError.
  const DWORD error = ::BuildSecurityDescriptorW(
      nullptr, nullptr, 1, &access, 0, nullptr, base_descriptor.Get(), &size, built.data.Receive());
  if (error != ERROR_SUCCESS) {
    PLOG_WITH(ERROR, error) << "BuildSecurityDescriptor";
    return {};
  }
  built.size = size;
  return built;
}

}  // namespace

bool IsThreadInLoaderLock() {
  // PEB.LoaderLock (offset 0x110) points at a critical section whose
  // OwningThread (offset 0x10) holds the owner's thread id.
  const uint8_t* peb = nullptr;
  asm("movq %%gs:0x60, %0" : "=r"(peb));
  const auto* loader_lock = *reinterpret_cast<const uint8_t* const*>(peb + 0x110);
  if (!loader_lock) return false;
  // Read without a lock: other threads may change it meanwhile, but only this thread stores its
  // own id here, so the comparison still holds.
  const auto owner = *reinterpret_cast<const volatile uintptr_t*>(loader_lock + 0x10);
  return owner == ::GetCurrentThreadId();
}

std::span<const uint8_t> GetFallbackSecurityDescriptor() { return kFallbackSecurityDescriptor; }

const void* GetSecurityDescriptorForNamedPipeInstance(size_t* size) {
  // Outside the static's initialiser, so it is checked on each call. A thread waiting here under
  // the loader lock would deadlock with a builder that needs that lock.
  CHECK(!IsThreadInLoaderLock());
  // Kept to the end of the process: pipe instances are made until then.
  static const PipeDescriptor* const descriptor = new PipeDescriptor(BuildPipeSecurityDescriptor());
  // A failed build is remembered too: it is not retried, and later calls get the fallback as well.
  if (!descriptor->data.is_valid()) {
    if (size) *size = sizeof(kFallbackSecurityDescriptor);
    return kFallbackSecurityDescriptor;
  }
  if (size) *size = descriptor->size;
  return descriptor->data.Get();
}

HANDLE CreateNamedPipeInstance(const std::wstring& pipe_name, bool first_instance) {
  SECURITY_ATTRIBUTES attributes = {};
  SECURITY_ATTRIBUTES* attributes_to_use = nullptr;
  if (first_instance) {
    attributes.nLength = sizeof(attributes);
    attributes.lpSecurityDescriptor =
        const_cast<void*>(GetSecurityDescriptorForNamedPipeInstance(nullptr));
    attributes.bInheritHandle = TRUE;
    attributes_to_use = &attributes;
  }
  // For the first instance the extra flag makes creation fail if the name already has an instance.
  // Later ones pass null attributes, so their handles are not inherited.
  return ::CreateNamedPipeW(pipe_name.c_str(),
                            PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED |
                                (first_instance ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 2, 512, 512, 0,
                            attributes_to_use);
}

bool SendToCrashHandlerServer(const std::wstring& pipe_name, const ClientToServerMessage& message,
                              ServerToClientMessage* response) {
  base::win::ScopedHandle pipe;
  // WaitNamedPipe reserves nothing: another client can take the freed instance first, so the open
  // is tried again until it succeeds or fails for a reason other than a busy pipe.
  while (true) {
    pipe.Set(::CreateFileW(pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                           nullptr));
    if (pipe.is_valid()) break;
    if (::GetLastError() != ERROR_PIPE_BUSY) {
      PLOG(ERROR) << "CreateFile";
      return false;
    }
    if (!::WaitNamedPipeW(pipe_name.c_str(), NMPWAIT_WAIT_FOREVER)) {
      PLOG(ERROR) << "WaitNamedPipe";
      return false;
    }
  }
  // A client handle starts in byte mode, and TransactNamedPipe needs message mode.
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!::SetNamedPipeHandleState(pipe.Get(), &mode, nullptr, nullptr)) {
    PLOG(ERROR) << "SetNamedPipeHandleState";
    return false;
  }
  ClientToServerMessage request = message;
  DWORD read = 0;
  if (!::TransactNamedPipe(pipe.Get(), &request, sizeof(request), response, sizeof(*response),
                           &read, nullptr)) {
    PLOG(ERROR) << "TransactNamedPipe";
    return false;
  }
  // A reply longer than the buffer already failed above with ERROR_MORE_DATA; this catches shorter
  // ones, such as 8 bytes instead of 12.
  if (read != sizeof(*response)) {
    LOG(ERROR) << "TransactNamedPipe: expected " << sizeof(*response) << ", observed " << read;
    return false;
  }
  return true;
}

uint64_t CryptoRandomUint64() {
  uint64_t value = 0;
  const NTSTATUS status = ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&value),
                                            sizeof(value), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  // A failure is fatal, so the initial 0 cannot pass for a random value.
  CHECK(BCRYPT_SUCCESS(status)) << "BCryptGenRandom " << status;
  return value;
}

}  // namespace kestrel

// Creating the crash handler's pipe and talking to it as a client.
#ifndef KESTREL_UTIL_REGISTRATION_PROTOCOL_WIN_H_
#define KESTREL_UTIL_REGISTRATION_PROTOCOL_WIN_H_

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "kestrel/util/registration_protocol.h"

namespace kestrel {

// One server instance of `pipe_name` (at most two exist), message mode and
// overlapped, so that the server can bound every read. The first instance
// carries the pipe's security descriptor and an inheritable handle: it is
// handed to a newly started handler. INVALID_HANDLE_VALUE on failure.
HANDLE CreateNamedPipeInstance(const std::wstring& pipe_name, bool first_instance);

// One request and its 12-byte reply as a client; waits for a busy pipe.
bool SendToCrashHandlerServer(const std::wstring& pipe_name, const ClientToServerMessage& message,
                              ServerToClientMessage* response);

// The descriptor of the pipe: full access for the system and the current
// user, read and write for app containers, and an untrusted mandatory label so
// that sandboxed clients can open it. Built once per process; never freed.
// Fatal when called under the loader lock.
const void* GetSecurityDescriptorForNamedPipeInstance(size_t* size);

// Only the untrusted label: what is used when the descriptor above cannot be
// built.
std::span<const uint8_t> GetFallbackSecurityDescriptor();

// Whether the calling thread owns the process's loader lock.
bool IsThreadInLoaderLock();

// 64 bits from the system's cryptographic random source.
uint64_t CryptoRandomUint64();

}  // namespace kestrel

#endif  // KESTREL_UTIL_REGISTRATION_PROTOCOL_WIN_H_

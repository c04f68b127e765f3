// The messages that cross the crash handler's pipe, and the record through
// which a client tells the handler where its exception lies. Byte layouts are
// fixed: clients built elsewhere speak the same protocol.
#ifndef KESTREL_UTIL_REGISTRATION_PROTOCOL_H_
#define KESTREL_UTIL_REGISTRATION_PROTOCOL_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/win/portable_handle.h"

namespace kestrel {

// An address in another process.
using WinVMAddress = uint64_t;

// Lives in the client's memory; the handler reads it by address.
struct ExceptionInformation {
  WinVMAddress exception_pointers;  // EXCEPTION_POINTERS in the client, 0 until a crash
  uint32_t thread_id;
  uint32_t padding;
};
static_assert(sizeof(ExceptionInformation) == 16);

constexpr int32_t kMessageVersion = 1;

#pragma pack(push, 1)

struct RegistrationRequest {
  int32_t version;
  uint32_t client_process_id;
  WinVMAddress crash_exception_information;
  WinVMAddress non_crash_exception_information;
  WinVMAddress critical_section_address;
};

struct ShutdownRequest {
  uint64_t token;
  uint8_t reserved[24];
};

struct ClientToServerMessage {
  enum Type : uint32_t {
    kRegister = 0,
    kShutdown = 1,
    kPing = 2,
  };
  Type type;
  union {
    RegistrationRequest registration;
    ShutdownRequest shutdown;
    uint8_t body[32];
  };
};

struct RegistrationResponse {
  int32_t request_crash_dump_event;
  int32_t request_non_crash_dump_event;
  int32_t non_crash_dump_completed_event;
};

struct ServerToClientMessage {
  union {
    RegistrationResponse registration;
    uint8_t bytes[12];
  };
};

#pragma pack(pop)

static_assert(sizeof(ClientToServerMessage) == 36);
static_assert(offsetof(ClientToServerMessage, registration) == 4);
static_assert(offsetof(RegistrationRequest, client_process_id) == 4);
static_assert(offsetof(RegistrationRequest, crash_exception_information) == 8);
static_assert(offsetof(RegistrationRequest, non_crash_exception_information) == 16);
static_assert(offsetof(RegistrationRequest, critical_section_address) == 24);
static_assert(sizeof(ServerToClientMessage) == 12);

// Handles cross process boundaries as 32-bit values. Fatal when the handle's
// value is not the sign extension of its low half.
int32_t HandleToInt(HANDLE handle);
HANDLE IntToHandle(int32_t value);

// The first address past the user part of a 64-bit address space; the lowest
// 64 KiB are never mapped either.
constexpr WinVMAddress kLowestClientAddress = 0x10000;
constexpr WinVMAddress kClientAddressLimit = 0x7FFFFFFF0000;

// The published size of a 64-bit RTL_CRITICAL_SECTION.
constexpr uint64_t kCriticalSectionSize = 40;

// Whether `size` bytes at `address` can lie in a client's user address space.
bool IsPlausibleClientRange(WinVMAddress address, uint64_t size);

// Decodes one request as read from the pipe. Everything the server acts on is
// checked: exact size, a known type, and for a registration the version, a
// process id and addresses that can lie in the client. On failure returns
// false and says why in `error` (the text for the log).
bool DecodeClientToServerMessage(std::span<const uint8_t> bytes, ClientToServerMessage* message,
                                 std::string* error);

}  // namespace kestrel

#endif  // KESTREL_UTIL_REGISTRATION_PROTOCOL_H_

/*
 * Turns bytes read from the crash handler's pipe into a checked request, and converts handles to
 * and from their 32-bit form. Decoding checks size, type, version, process id and addresses in
 * that order, and the first failure writes the error text. The message may already be overwritten
 * when decoding fails, so go by the return value.
 */
#include "kestrel/util/registration_protocol.h"

#include <cstdio>
#include <cstring>

#include "base/logging.h"

namespace kestrel {

#ifdef _WIN32
// Fails in a 32-bit Windows build, where the structure is smaller.
static_assert(sizeof(RTL_CRITICAL_SECTION) == kCriticalSectionSize);
#endif

int32_t HandleToInt(HANDLE handle) {
  const auto value = reinterpret_cast<intptr_t>(handle);
  const auto narrowed = static_cast<int32_t>(value);
  // 0x80000000 narrows to a negative number that widens to 0xFFFFFFFF80000000, so it is refused;
  // -1 survives.
  CHECK_EQ(static_cast<intptr_t>(narrowed), value);
  return narrowed;
}

HANDLE IntToHandle(int32_t value) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(value)); }

bool IsPlausibleClientRange(WinVMAddress address, uint64_t size) {
  // Subtracting avoids the overflow that `address + size` could have, and the test before it keeps
  // the difference positive. At 8 bytes below the limit, a 16-byte record is refused.
  return address >= kLowestClientAddress && address < kClientAddressLimit &&
         size <= kClientAddressLimit - address;
}

namespace {

bool CheckAddress(const char* name, WinVMAddress address, uint64_t size, bool may_be_zero,
                  std::string* error) {
  // Zero never reaches the range check: it passes when optional and fails otherwise.
  if (address == 0 ? may_be_zero : IsPlausibleClientRange(address, size)) return true;
  char hex[32];
  std::snprintf(hex, sizeof(hex), "0x%llx", static_cast<unsigned long long>(address));
  *error = std::string("implausible ") + name + ": " + hex;
  return false;
}

}  // namespace

bool DecodeClientToServerMessage(std::span<const uint8_t> bytes, ClientToServerMessage* message,
                                 std::string* error) {
  if (bytes.size() != sizeof(ClientToServerMessage)) {
    *error = "ReadExactly: expected " + std::to_string(sizeof(ClientToServerMessage)) +
             ", observed " + std::to_string(bytes.size());
    return false;
  }
  // Copies a fixed 36 bytes, hence the size check first.
  std::memcpy(message, bytes.data(), sizeof(*message));
  switch (message->type) {
    case ClientToServerMessage::kShutdown:
    case ClientToServerMessage::kPing:
      return true;
    case ClientToServerMessage::kRegister:
      break;
    default:
      *error = "unhandled message type: " + std::to_string(static_cast<uint32_t>(message->type));
      return false;
  }
  const RegistrationRequest& request = message->registration;
  if (request.version != kMessageVersion) {
    *error = "unexpected version. got: " + std::to_string(request.version) +
             " expecting: " + std::to_string(kMessageVersion);
    return false;
  }
  if (request.client_process_id == 0) {
    *error = "client pid 0";
    return false;
  }
  // The non-crash record and the critical section are optional for a client;
  // the crash record is the reason to register at all.
  return CheckAddress("crash_exception_information", request.crash_exception_information,
                      sizeof(ExceptionInformation), false, error) &&
         CheckAddress("non_crash_exception_information", request.non_crash_exception_information,
                      sizeof(ExceptionInformation), true, error) &&
         CheckAddress("critical_section_address", request.critical_section_address,
                      kCriticalSectionSize, true, error);
}

}  // namespace kestrel

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "kestrel/util/registration_protocol.h"

// The input is what a client wrote into the pipe. A request that decodes
// has exactly the message's size, and a registration only addresses that can
// lie in the client. The same bytes read as a response carry handles that
// survive their 32-bit form.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestrel::ClientToServerMessage message;
  std::string error;
  if (kestrel::DecodeClientToServerMessage(std::span<const uint8_t>(data, size), &message,
                                           &error)) {
    if (size != sizeof(message)) std::abort();
    if (message.type == kestrel::ClientToServerMessage::kRegister &&
        !kestrel::IsPlausibleClientRange(message.registration.crash_exception_information,
                                         sizeof(kestrel::ExceptionInformation))) {
      std::abort();
    }
  } else if (error.empty()) {
    std::abort();
  }

  kestrel::ServerToClientMessage response = {};
  std::memcpy(&response, data, size < sizeof(response) ? size : sizeof(response));
  const int32_t handles[] = {response.registration.request_crash_dump_event,
                             response.registration.request_non_crash_dump_event,
                             response.registration.non_crash_dump_completed_event};
  for (int32_t value : handles) {
    if (kestrel::HandleToInt(kestrel::IntToHandle(value)) != value) std::abort();
  }
  return 0;
}

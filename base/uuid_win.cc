// The random source of new identifiers, kept apart so that the text and byte
// forms stay free of system calls.
#include <windows.h>

#include <bcrypt.h>

#include "base/uuid.h"

namespace base {

bool UUID::InitializeWithNew() {
  uint8_t bytes[16];
  if (!BCRYPT_SUCCESS(
          ::BCryptGenRandom(nullptr, bytes, sizeof(bytes), BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    return false;
  }
  *this = FromRandomBytes(bytes);
  return true;
}

}  // namespace base

// CryptoAPI provider contexts (CryptAcquireContext) and the hash objects
// made in them (CryptCreateHash). A hash goes before its provider.
#ifndef BASE_WIN_SCOPED_CRYPT_CONTEXT_H_
#define BASE_WIN_SCOPED_CRYPT_CONTEXT_H_

#include <windows.h>

#include <wincrypt.h>

#include "base/logging.h"
#include "base/win/scoped_handle.h"

namespace base::win {

// Zero means no provider. When the release is refused, the error is logged and the owner still
// forgets the value, so it is not tried again.
struct CryptProviderTraits {
  using Handle = HCRYPTPROV;
  static bool IsHandleValid(HCRYPTPROV provider) { return provider != 0; }
  static HCRYPTPROV NullHandle() { return 0; }
  static bool CloseOrLog(HCRYPTPROV provider) {
    // The flags argument is reserved and has to be zero.
    if (::CryptReleaseContext(provider, 0)) return true;
    PLOG(ERROR) << "CryptReleaseContext";
    return false;
  }
};

// Members and locals are destroyed in reverse order, so declare a ScopedCryptHash after the
// ScopedCryptProvider it was made in; the hash is then destroyed while its provider is still held.
struct CryptHashTraits {
  using Handle = HCRYPTHASH;
  static bool IsHandleValid(HCRYPTHASH hash) { return hash != 0; }
  static HCRYPTHASH NullHandle() { return 0; }
  static bool CloseOrLog(HCRYPTHASH hash) {
    if (::CryptDestroyHash(hash)) return true;
    PLOG(ERROR) << "CryptDestroyHash";
    return false;
  }
};

using ScopedCryptProvider = GenericScopedHandle<CryptProviderTraits>;
using ScopedCryptHash = GenericScopedHandle<CryptHashTraits>;

}  // namespace base::win

#endif  // BASE_WIN_SCOPED_CRYPT_CONTEXT_H_

/*
 * Produces package and capability SIDs as byte vectors that the caller owns. DeriveAppContainerSid
 * and DeriveCapabilitySid look up the system's function once and use it if found; otherwise they
 * go to the ByHash variants, which fold the name's case with MapCase and build the SID in
 * HashedSid. The choice depends only on whether the export exists: when the system's function is
 * there but fails, the result is nullopt and the hash is not tried.
 */
#include "base/win/platform_gaps/app_container_sids.h"

#include <windows.h>

#include <wincrypt.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "base/win/scoped_crypt_context.h"
#include "base/win/scoped_local_alloc.h"
#include "base/win/scoped_sid.h"

namespace base::win::platform_gaps {
namespace {

constexpr size_t kDigestSize = 32;

std::optional<std::array<uint8_t, kDigestSize>> Sha256(const void* data, size_t size) {
  ScopedCryptProvider provider;
  // CRYPT_VERIFYCONTEXT asks for no stored key container, as hashing needs no keys. The
  // PROV_RSA_AES provider type is the one that offers SHA-256.
  if (!::CryptAcquireContextW(provider.Receive(), nullptr, nullptr, PROV_RSA_AES,
                              CRYPT_VERIFYCONTEXT)) {
    return std::nullopt;
  }
  ScopedCryptHash hash;
  std::array<uint8_t, kDigestSize> digest;
  // In and out: the buffer's capacity going in, the bytes written coming back. Any size other than
  // 32 is treated as failure.
  DWORD digest_size = kDigestSize;
  if (!::CryptCreateHash(provider.Get(), CALG_SHA_256, 0, 0, hash.Receive()) ||
      !::CryptHashData(hash.Get(), static_cast<const BYTE*>(data), static_cast<DWORD>(size), 0) ||
      !::CryptGetHashParam(hash.Get(), HP_HASHVAL, digest.data(), &digest_size, 0) ||
      digest_size != kDigestSize) {
    return std::nullopt;
  }
  return digest;
}

std::optional<std::wstring> MapCase(std::wstring_view text, DWORD flag) {
  // Must come first: LCMapStringW returns 0 on failure, which for empty text would equal the
  // expected length and pass as success.
  if (text.empty()) return std::nullopt;
  std::wstring mapped(text.size(), L'\0');
  const int written =
      ::LCMapStringW(LOCALE_INVARIANT, flag, text.data(), static_cast<int>(text.size()),
                     mapped.data(), static_cast<int>(mapped.size()));
  // The mapping must keep the length; 0 means the call failed.
  if (written != static_cast<int>(text.size())) return std::nullopt;
  return mapped;
}

// SID bytes: revision 1, the count, the 6-byte authority, then the prefix
// sub-authorities and the first COUNT words of the digest.
std::optional<std::vector<uint8_t>> HashedSid(const std::wstring& name, uint8_t authority,
                                              std::initializer_list<DWORD> prefix, size_t count) {
  // Hashes the characters without a terminator, two bytes each, so "ab" feeds 4 bytes.
  std::optional<std::array<uint8_t, kDigestSize>> digest =
      Sha256(name.data(), name.size() * sizeof(wchar_t));
  if (!digest) return std::nullopt;
  std::vector<uint8_t> sid = {1,        static_cast<uint8_t>(prefix.size() + count), 0, 0, 0, 0, 0,
                              authority};
  for (DWORD value : prefix) {
    // Writes each value lowest byte first: 1024 becomes 00 04 00 00.
    for (int shift = 0; shift < 32; shift += 8) sid.push_back(static_cast<uint8_t>(value >> shift));
  }
  // COUNT must not exceed 8, since the digest holds 32 bytes. With 7, the first 28 bytes are used
  // and the last 4 dropped.
  sid.insert(sid.end(), digest->begin(), digest->begin() + count * sizeof(DWORD));
  return sid;
}

std::vector<uint8_t> CopySid(PSID sid) {
  const auto* bytes = static_cast<const uint8_t*>(sid);
  // SIDs vary in length with their sub-authority count, so the size is asked of the system. SID
  // must be valid here.
  return std::vector<uint8_t>(bytes, bytes + ::GetLengthSid(sid));
}

template <typename Function>
Function LoadAndResolve(const wchar_t* module_name, const char* function_name) {
  // The search is limited to System32. The module is not freed, because callers keep the function
  // pointer in a static for the life of the process.
  HMODULE module = ::LoadLibraryExW(module_name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) return nullptr;
  return reinterpret_cast<Function>(
      reinterpret_cast<void*>(::GetProcAddress(module, function_name)));
}

}  // namespace

std::optional<std::vector<uint8_t>> DeriveAppContainerSidByHash(std::wstring_view package_name) {
  std::optional<std::wstring> lower = MapCase(package_name, LCMAP_LOWERCASE);
  if (!lower) return std::nullopt;
  // One prefix value and 7 digest words make 8 sub-authorities, so 8 + 8 * 4 = 40 bytes.
  return HashedSid(*lower, 15, {2}, 7);
}

std::optional<std::vector<uint8_t>> DeriveCapabilitySidByHash(std::wstring_view capability_name) {
  std::optional<std::wstring> upper = MapCase(capability_name, LCMAP_UPPERCASE);
  if (!upper) return std::nullopt;
  // Two prefix values and 8 digest words make 10 sub-authorities, so 48 bytes, with the whole
  // digest used.
  return HashedSid(*upper, 15, {3, 1024}, 8);
}

std::optional<std::vector<uint8_t>> DeriveAppContainerSid(std::wstring_view package_name) {
  using DeriveFunction = HRESULT(WINAPI*)(PCWSTR, PSID*);
  static const auto derive =
      LoadAndResolve<DeriveFunction>(L"userenv.dll", "DeriveAppContainerSidFromAppContainerName");
  if (!derive) return DeriveAppContainerSidByHash(package_name);
  if (package_name.empty()) return std::nullopt;
  // The system function needs a terminated string, which a string_view does not promise.
  const std::wstring name(package_name);
  ScopedAllocatedSid sid;
  if (FAILED(derive(name.c_str(), sid.Receive())) || !sid.is_valid()) return std::nullopt;
  return CopySid(sid.Get());
}

std::optional<std::vector<uint8_t>> DeriveCapabilitySid(std::wstring_view capability_name) {
  using DeriveFunction = BOOL(WINAPI*)(LPCWSTR, PSID**, DWORD*, PSID**, DWORD*);
  static const auto derive =
      LoadAndResolve<DeriveFunction>(L"kernelbase.dll", "DeriveCapabilitySidsFromName");
  if (!derive) return DeriveCapabilitySidByHash(capability_name);
  if (capability_name.empty()) return std::nullopt;
  const std::wstring name(capability_name);
  PSID* groups = nullptr;
  PSID* capabilities = nullptr;
  DWORD group_count = 0;
  DWORD capability_count = 0;
  if (!derive(name.c_str(), &groups, &group_count, &capabilities, &capability_count)) {
    return std::nullopt;
  }
  // Both arrays and every SID in them come from LocalAlloc.
  const ScopedLocalAlloc<PSID*> group_array(groups);
  const ScopedLocalAlloc<PSID*> capability_array(capabilities);
  std::vector<ScopedLocalAlloc<PSID>> sids;
  for (DWORD i = 0; i < group_count; ++i) sids.emplace_back(groups[i]);
  for (DWORD i = 0; i < capability_count; ++i) sids.emplace_back(capabilities[i]);
  // Checked only after every allocation has an owner, so this return releases the group SIDs and
  // both arrays too.
  if (capability_count == 0) return std::nullopt;
  // The first capability SID is the answer; the group SIDs are only released. The copy is made
  // before the owners above are destroyed.
  return CopySid(capabilities[0]);
}

}  // namespace base::win::platform_gaps

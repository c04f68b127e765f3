/*
 * Builds SIDs as owned byte vectors from table entries, sub-authorities, SDDL text, system
 * pointers, capabilities or random numbers. Factories that know their numbers go through
 * FromSubAuthorities, which lays the bytes out with the system's calls; those handed a finished
 * SID go through FromPSID, which validates and copies it. Bad run-time input gives nullopt, while
 * an oversized list or an unknown table index stops the process with CHECK. The macro must come
 * before the includes, because <cstdlib> declares rand_s only when it is defined.
 */
#define _CRT_RAND_S
#include "sandbox/win/src/common/security_ids.h"

#include <sddl.h>

#include <cstdlib>

#include "base/logging.h"
#include "base/win/platform_gaps/app_container_sids.h"

namespace sandbox {
namespace {

struct KnownSidEntry {
  uint8_t authority;
  // The list does not own its elements; the entries stay usable because the arrays behind the
  // static table live as long as the table.
  std::initializer_list<DWORD> sub_authorities;
};

// Indexed by WellKnownSid.
const KnownSidEntry kKnownSids[] = {
    {0, {0}},       {1, {0}},       {3, {0}},       {5, {2}},       {5, {3}},       {5, {4}},
    {5, {6}},       {5, {7}},       {5, {10}},      {5, {11}},      {5, {12}},      {5, {18}},
    {5, {19}},      {5, {20}},      {5, {32, 544}}, {5, {32, 545}}, {5, {32, 546}}, {16, {0}},
    {16, {0x1000}}, {16, {0x2000}}, {16, {0x3000}}, {16, {0x4000}}, {5, {33}},      {3, {4}},
    {15, {2, 1}},   {15, {2, 2}},
};

// The authority is a six-byte big-endian number, so a small value sits in the last byte.
SID_IDENTIFIER_AUTHORITY Authority(uint8_t value) { return {{0, 0, 0, 0, 0, value}}; }

}  // namespace

Sid Sid::FromSubAuthorities(const SID_IDENTIFIER_AUTHORITY& authority,
                            const std::vector<DWORD>& sub_authorities) {
  // The limit also keeps the narrowing casts of the size below from losing bits.
  CHECK(sub_authorities.size() <= SID_MAX_SUB_AUTHORITIES);
  std::vector<uint8_t> bytes(::GetSidLengthRequired(static_cast<UCHAR>(sub_authorities.size())));
  PSID sid = bytes.data();
  CHECK(::InitializeSid(sid, const_cast<SID_IDENTIFIER_AUTHORITY*>(&authority),
                        static_cast<BYTE>(sub_authorities.size())));
  for (size_t i = 0; i < sub_authorities.size(); ++i) {
    *::GetSidSubAuthority(sid, static_cast<DWORD>(i)) = sub_authorities[i];
  }
  return Sid(std::move(bytes));
}

Sid Sid::FromKnownSid(WellKnownSid known) {
  const auto index = static_cast<size_t>(known);
  CHECK(index < std::size(kKnownSids));
  const KnownSidEntry& entry = kKnownSids[index];
  return FromSubAuthorities(Authority(entry.authority), entry.sub_authorities);
}

std::optional<Sid> Sid::FromPSID(const void* sid) {
  PSID psid = const_cast<void*>(sid);
  if (!psid || !::IsValidSid(psid)) return std::nullopt;
  const auto* bytes = static_cast<const uint8_t*>(sid);
  // The length is read from the SID itself, so it means something only after IsValidSid has
  // passed.
  return Sid(std::vector<uint8_t>(bytes, bytes + ::GetLengthSid(psid)));
}

std::optional<Sid> Sid::FromSddlString(const wchar_t* text) {
  PSID sid = nullptr;
  if (!text || !::ConvertStringSidToSidW(text, &sid)) return std::nullopt;
  // FromPSID copies the bytes, so the system's buffer can be freed right after.
  std::optional<Sid> result = FromPSID(sid);
  ::LocalFree(sid);
  return result;
}

std::optional<Sid> Sid::FromKnownCapability(WellKnownCapability capability) {
  // The well-known capabilities are S-1-15-3-1 to S-1-15-3-9 in enum order.
  const auto index = static_cast<uint32_t>(capability);
  // kSharedUserCertificates is 8 and gives S-1-15-3-9; 9 is refused, and a negative value becomes
  // a large unsigned one and is refused too.
  if (index > static_cast<uint32_t>(WellKnownCapability::kSharedUserCertificates)) {
    return std::nullopt;
  }
  return FromSubAuthorities(Authority(15), {3, index + 1});
}

std::optional<Sid> Sid::FromNamedCapability(const wchar_t* name) {
  if (!name) return std::nullopt;
  std::optional<std::vector<uint8_t>> bytes = base::win::platform_gaps::DeriveCapabilitySid(name);
  if (!bytes) return std::nullopt;
  return FromPSID(bytes->data());
}

std::optional<Sid> Sid::GenerateRandomSid() {
  std::vector<DWORD> sub_authorities = {21};
  for (int i = 0; i < 4; ++i) {
    unsigned int value = 0;
    if (rand_s(&value) != 0) return std::nullopt;
    sub_authorities.push_back(value);
  }
  return FromSubAuthorities(Authority(5), sub_authorities);
}

Sid Sid::FromIntegrityRid(DWORD rid) { return FromSubAuthorities(Authority(16), {rid}); }

std::optional<std::wstring> Sid::ToSddlString() const {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(GetPSID(), &text)) return std::nullopt;
  std::wstring result(text);
  ::LocalFree(text);
  return result;
}

}  // namespace sandbox

/*
 * Makes a uniquely named directory in a given base directory, with its own access list where the
 * volume can store one. GetWorkDir checks that the longest name fits, gets a descriptor from
 * BuildWorkDirSecurityDescriptor, then tries random names until one can be created. The descriptor
 * is parsed from SDDL text: a fixed prefix completed with the owner SID of the process token. An
 * empty descriptor is a valid result and means default security. The output path stays empty
 * unless a directory was made.
 */
#include "installer/work_dir.h"

#include <ntsecapi.h>
#include <sddl.h>

#include "installer/exit_codes.h"

namespace installer {

namespace {

constexpr wchar_t kWorkDirPrefix[] = L"ST_";
constexpr wchar_t kWorkDirSuffix[] = L".tmp";
// Five digits, ".tmp", the backslash and the terminator.
constexpr size_t kWorkDirNameRoom = 11;

// Administrators and the system account: full access to the directory and to
// all created in it; creators: full access to what they create; the installing
// user (appended): full access to the directory itself. Protected from the
// parent's inheritable entries.
constexpr wchar_t kWorkDirDaclPrefix[] =
    L"D:PAI(A;;FA;;;BA)(A;OIIOCI;GA;;;BA)(A;;FA;;;SY)(A;OIIOCI;GA;;;SY)(A;OIIOCI;GA;;;CO)(A;;FA;;;";

// A failed query counts as no ACL support, so the caller goes on with default security instead of
// failing.
bool VolumeKeepsAcls(const wchar_t* base_directory) {
  PathString volume;
  DWORD flags = 0;
  return ::GetVolumePathNameW(base_directory, volume.data(),
                              static_cast<DWORD>(volume.capacity())) &&
         ::GetVolumeInformationW(volume.get(), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
         (flags & FILE_PERSISTENT_ACLS);
}

bool GetTokenOwnerSid(ScopedLocalAlloc<wchar_t*>* sid_text) {
  HANDLE raw_token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw_token)) return false;
  ScopedHandle token(raw_token);
  DWORD size = 0;
  // The sizing call has no buffer and must fail with ERROR_INSUFFICIENT_BUFFER; after any other
  // outcome size is not usable.
  if (::GetTokenInformation(token.Get(), TokenOwner, nullptr, 0, &size) ||
      ::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) {
    return false;
  }
  ScopedHeapBlock owner(::HeapAlloc(::GetProcessHeap(), 0, size));
  if (!owner.Get() || !::GetTokenInformation(token.Get(), TokenOwner, owner.Get(), size, &size)) {
    return false;
  }
  // The SID lies inside the owner block, so it is turned into text before that block is freed.
  return ::ConvertSidToStringSidW(static_cast<TOKEN_OWNER*>(owner.Get())->Owner,
                                  sid_text->Receive()) != FALSE;
}

}  // namespace

// Expands all four bytes and keeps five digits: A1 0F 3C FF gives A10F3CFF, then A10F3. The last
// three digits never reach the name.
void FormatWorkDirDigits(const unsigned char random[4], wchar_t digits[6]) {
  static constexpr wchar_t kHex[] = L"0123456789ABCDEF";
  wchar_t all[8];
  for (int i = 0; i < 4; ++i) {
    all[2 * i] = kHex[random[i] >> 4];
    all[2 * i + 1] = kHex[random[i] & 0xF];
  }
  wmemcpy(digits, all, 5);
  digits[5] = L'\0';
}

bool BuildWorkDirSecurityText(const wchar_t* owner_sid,
                              FixedString<kMaxSecurityDescriptorText>* text) {
  // The final parenthesis closes the user entry that the prefix leaves open.
  if (text->Assign(kWorkDirDaclPrefix) && text->Append(owner_sid) && text->Append(L")")) {
    return true;
  }
  text->clear();
  return false;
}

bool BuildWorkDirSecurityDescriptor(const wchar_t* base_directory,
                                    ScopedLocalAlloc<PSECURITY_DESCRIPTOR>* descriptor) {
  descriptor->Close();
  if (!VolumeKeepsAcls(base_directory)) return true;
  ScopedLocalAlloc<wchar_t*> owner_sid;
  FixedString<kMaxSecurityDescriptorText> text;
  return GetTokenOwnerSid(&owner_sid) && BuildWorkDirSecurityText(owner_sid.Get(), &text) &&
         ::ConvertStringSecurityDescriptorToSecurityDescriptorW(text.get(), SDDL_REVISION_1,
                                                                descriptor->Receive(), nullptr);
}

int GetWorkDir(const wchar_t* base_directory, PathString* work_dir) {
  work_dir->clear();
  PathString path;
  if (!path.Assign(base_directory) || !path.Append(kWorkDirPrefix)) return kPathTooLong;
  const size_t prefix_length = path.length();
  // Checked before a directory exists, so the appends below cannot run out of room after one was
  // created.
  if (path.capacity() - prefix_length < kWorkDirNameRoom) return kPathTooLong;

  ScopedLocalAlloc<PSECURITY_DESCRIPTOR> descriptor;
  if (!BuildWorkDirSecurityDescriptor(base_directory, &descriptor)) {
    return kSecurityDescriptorFailed;
  }
  SECURITY_ATTRIBUTES attributes = {sizeof(attributes), descriptor.Get(), FALSE};

  for (int attempt = 0; attempt < kWorkDirAttempts; ++attempt) {
    unsigned char random[4] = {};
    // A failed draw uses up an attempt, so the loop stays bounded.
    if (!::RtlGenRandom(random, sizeof(random))) continue;
    wchar_t digits[6];
    FormatWorkDirDigits(random, digits);
    // Cuts the path back to the prefix; otherwise a retry would append to the name that just
    // failed.
    path.data()[prefix_length] = L'\0';
    if (!path.Append(digits) || !path.Append(kWorkDirSuffix)) return kPathTooLong;
    // CreateDirectoryW fails on a name that exists, so an existing directory is never taken over.
    // Other errors are not told apart and also lead to the next attempt.
    if (::CreateDirectoryW(path.get(), descriptor.Get() ? &attributes : nullptr)) {
      if (!path.Append(L"\\")) return kPathTooLong;  // Cannot happen: room was checked.
      *work_dir = path;
      return kSuccess;
    }
  }
  return kCannotCreateWorkDir;
}

}  // namespace installer

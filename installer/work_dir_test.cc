/*
 * Tests the work directory's name, its creation, the path length limit and the access list. The
 * digit formatter gets fixed bytes, while GetWorkDir runs against real temporary directories. The
 * descriptor test creates no work directory: it reads the built descriptor back through the
 * Windows security calls and compares it entry by entry.
 */
#include "installer/work_dir.h"

#include <gtest/gtest.h>
#include <sddl.h>

#include <regex>
#include <string>
#include <vector>

#include "installer/exit_codes.h"
#include "testing/support/test_support.h"

namespace installer {
namespace {

// GetWorkDir appends the name directly to the base, so the separator has to be part of it.
std::wstring BaseOf(const testing_support::ScopedTempDir& dir) {
  return dir.path().native() + L"\\";
}

TEST(WorkDirTest, NamesTakeTheFirstFiveHexDigitsHighNibbleFirst) {
  // 0x0F shows that a leading zero is kept; 0x3c gives only its high nibble and 0xff nothing.
  const unsigned char random[4] = {0xA1, 0x0F, 0x3c, 0xff};
  wchar_t digits[6];
  FormatWorkDirDigits(random, digits);
  EXPECT_STREQ(digits, L"A10F3");
}

TEST(WorkDirTest, CreatesAFreshDirectoryBesideTheStub) {
  testing_support::ScopedTempDir dir;
  const std::wstring base = BaseOf(dir);
  PathString first, second;
  ASSERT_EQ(GetWorkDir(base.c_str(), &first), kSuccess);
  ASSERT_EQ(GetWorkDir(base.c_str(), &second), kSuccess);
  EXPECT_STRNE(first.get(), second.get());
  for (const PathString* work : {&first, &second}) {
    const std::wstring path = work->get();
    ASSERT_EQ(path.compare(0, base.size(), base), 0) << path;
    // regex_match must consume the whole remainder, so the trailing backslash is required and
    // lower-case digits fail.
    EXPECT_TRUE(
        std::regex_match(path.substr(base.size()), std::wregex(LR"(ST_[0-9A-F]{5}\.tmp\\)")))
        << path;
    EXPECT_EQ(::GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_DIRECTORY,
              static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  }
}

TEST(WorkDirTest, ReportsPathsThatDoNotFitAndDirectoriesThatCannotBeMade) {
  testing_support::ScopedTempDir dir;
  PathString work;
  const std::wstring missing = BaseOf(dir) + L"no-such-dir\\";
  // The parent is missing, so no attempt can succeed and the loop runs out.
  EXPECT_EQ(GetWorkDir(missing.c_str(), &work), kCannotCreateWorkDir);
  EXPECT_TRUE(work.empty());

  // "ST_" and at least 11 more characters must fit in 260.
  const std::wstring fits = L"C:\\" + std::wstring(kMaxPath - 11 - 3 - 4, L'd') + L"\\";
  // One character more than in fits: 3 + 243 + 1 + 3 for "ST_" makes 250, which leaves 10 of 260.
  // With fits the sum is 249 and exactly 11 remain.
  const std::wstring too_long = L"C:\\" + std::wstring(kMaxPath - 11 - 3 - 3, L'd') + L"\\";
  EXPECT_EQ(GetWorkDir(too_long.c_str(), &work), kPathTooLong);
  // The directory does not exist, so getting past the length check shows up as a creation failure.
  EXPECT_EQ(GetWorkDir(fits.c_str(), &work), kCannotCreateWorkDir) << "only the room is checked";
}

// Wine accepts a directory's DACL but does not keep it, so the descriptor is
// checked as the system's own SDDL parser reads it.
TEST(WorkDirTest, DescriptorIsAProtectedDaclForAdminsSystemCreatorAndUser) {
  testing_support::ScopedTempDir dir;
  ScopedLocalAlloc<PSECURITY_DESCRIPTOR> descriptor;
  ASSERT_TRUE(BuildWorkDirSecurityDescriptor(BaseOf(dir).c_str(), &descriptor));
  // A null descriptor also counts as success on a volume without ACLs, so it is ruled out before
  // the checks below.
  ASSERT_NE(descriptor.Get(), nullptr) << "the prefix's volume reports persistent ACLs";

  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(::GetSecurityDescriptorControl(descriptor.Get(), &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor.Get(), &present, &dacl, &defaulted));
  ASSERT_TRUE(present && dacl);

  HANDLE token_handle = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token_handle));
  ScopedHandle token(token_handle);
  // The SID follows the TOKEN_OWNER in the same buffer; a SID takes at most 68 bytes, so 256 are
  // enough.
  alignas(TOKEN_OWNER) unsigned char owner_buffer[256];
  DWORD size = 0;
  ASSERT_TRUE(
      ::GetTokenInformation(token.Get(), TokenOwner, owner_buffer, sizeof(owner_buffer), &size));
  ScopedLocalAlloc<wchar_t*> owner;
  ASSERT_TRUE(::ConvertSidToStringSidW(reinterpret_cast<TOKEN_OWNER*>(owner_buffer)->Owner,
                                       owner.Receive()));

  // Entries with these flags grant nothing on the directory itself and only pass to what is
  // created in it.
  const BYTE kInheritOnly = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE;
  // In the order of the SDDL text. The parser leaves GA as GENERIC_ALL, whereas FA is already the
  // file-specific mask.
  const struct {
    BYTE flags;
    ACCESS_MASK mask;
    std::wstring sid;
  } kExpected[] = {
      {0, FILE_ALL_ACCESS, L"S-1-5-32-544"},   {kInheritOnly, GENERIC_ALL, L"S-1-5-32-544"},
      {0, FILE_ALL_ACCESS, L"S-1-5-18"},       {kInheritOnly, GENERIC_ALL, L"S-1-5-18"},
      {kInheritOnly, GENERIC_ALL, L"S-1-3-0"}, {0, FILE_ALL_ACCESS, owner.Get()},
  };
  ASSERT_EQ(dacl->AceCount, std::size(kExpected));
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE) << i;
    EXPECT_EQ(ace->Header.AceFlags, kExpected[i].flags) << i;
    EXPECT_EQ(ace->Mask, kExpected[i].mask) << i;
    ScopedLocalAlloc<wchar_t*> sid;
    // SidStart is only the first DWORD of the SID, which runs on past the declared structure.
    ASSERT_TRUE(::ConvertSidToStringSidW(&ace->SidStart, sid.Receive()));
    EXPECT_EQ(sid.Get(), kExpected[i].sid) << i;
  }

  FixedString<kMaxSecurityDescriptorText> text;
  // The fixed prefix has 92 characters, so 92 + 250 + 1 makes 343, over the limit of 300.
  EXPECT_FALSE(BuildWorkDirSecurityText(std::wstring(250, L'1').c_str(), &text));
  EXPECT_TRUE(text.empty());
}

}  // namespace
}  // namespace installer

/*
 * Exercises the alternate desktops a sandboxed child can be put on: their names, which windows a
 * child there can find, the DACL built for them and the lowering of their integrity label. Several
 * tests create real desktops through AlternateDesktops or PrivateDesktop, while the DACL
 * construction test works on the bytes MakeAlternateDesktopDacl returns. Entries flattens an ACL
 * into AceEntry values, so that the DACL tests compare readable lists instead of raw memory.
 */
#include "sandbox/win/src/broker/private_desktop.h"

#include <sddl.h>

#include <algorithm>
#include <string>

#include "base/win/platform_gaps/wine_syscall_stub.h"
#include "gtest/gtest.h"
#include "sandbox/win/src/common/security_ids.h"
#include "sandbox/win/src/test/os_objects_test_util.h"

namespace sandbox {
namespace {

// Uppercase digits without padding, the form the desktop names end in: 0x1A2B becomes "0x1A2B".
// The longest result, "0xFFFFFFFF", needs 11 characters with its terminator and fits the buffer.
std::wstring Hex(DWORD value) {
  wchar_t text[16];
  std::swprintf(text, std::size(text), L"0x%X", static_cast<unsigned int>(value));
  return text;
}

TEST(PrivateDesktopTest, NamesOfBothKinds) {
  EXPECT_EQ(AlternateDesktopName(true, 0x1A2B), L"sbox_alternate_desktop_0x1A2B");
  EXPECT_EQ(AlternateDesktopName(false, 0x1A2B), L"sbox_alternate_desktop_local_winstation_0x1A2B");

  AlternateDesktops desktops;
  // The user's own desktop counts as a successful choice with an empty name; the child test below
  // passes the same empty name for its default-desktop case.
  EXPECT_EQ(desktops.Create(DesktopChoice::kUserDesktop), kOk);
  EXPECT_EQ(desktops.Name(DesktopChoice::kUserDesktop), L"");
  const std::wstring pid = Hex(::GetCurrentProcessId());

  ASSERT_EQ(desktops.Create(DesktopChoice::kPrivateDesktop), kOk);
  const std::wstring local = desktops.Name(DesktopChoice::kPrivateDesktop);
  EXPECT_EQ(local, L"sbox_alternate_desktop_local_winstation_" + pid);

  ASSERT_EQ(desktops.Create(DesktopChoice::kPrivateStation), kOk);
  const std::wstring station = desktops.Name(DesktopChoice::kPrivateStation);
  // A desktop on its own window station is named "station\desktop". The station part only has to
  // be non-empty; the part after the backslash carries the process id and lacks the
  // "local_winstation" infix.
  const size_t slash = station.find(L'\\');
  ASSERT_NE(slash, std::wstring::npos) << station;
  EXPECT_GT(slash, 0u);
  EXPECT_EQ(station.substr(slash + 1), L"sbox_alternate_desktop_" + pid);

  // A second creation keeps the first desktop.
  HDESK first = desktops.Get(DesktopChoice::kPrivateStation)->desktop();
  EXPECT_EQ(desktops.Create(DesktopChoice::kPrivateStation), kOk);
  EXPECT_EQ(desktops.Get(DesktopChoice::kPrivateStation)->desktop(), first);
  EXPECT_EQ(desktops.Name(DesktopChoice::kPrivateStation), station);
  EXPECT_EQ(desktops.Create(DesktopChoice::kPrivateDesktop), kOk);
  EXPECT_EQ(desktops.Name(DesktopChoice::kPrivateDesktop), local);

  desktops.Close();
  EXPECT_EQ(desktops.Get(DesktopChoice::kPrivateDesktop), nullptr);
}

// A message-only window of the default desktop is out of sight of a child
// on an alternate desktop and in sight of one on the default desktop.
TEST(PrivateDesktopTest, ChildOnAlternateDesktopCannotSeeDefaultWindows) {
  // The process id keeps a child from finding the probe window of another test process that runs
  // at the same time.
  const std::wstring class_name = L"OrvaneDesktopProbe" + Hex(::GetCurrentProcessId());
  WNDCLASSW window_class = {};
  window_class.lpfnWndProc = ::DefWindowProcW;
  window_class.hInstance = ::GetModuleHandleW(nullptr);
  window_class.lpszClassName = class_name.c_str();
  ASSERT_TRUE(::RegisterClassW(&window_class));
  HWND window = ::CreateWindowExW(0, class_name.c_str(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  window_class.hInstance, nullptr);
  ASSERT_TRUE(window);

  AlternateDesktops desktops;
  ASSERT_EQ(desktops.Create(DesktopChoice::kPrivateDesktop), kOk);
  ASSERT_EQ(desktops.Create(DesktopChoice::kPrivateStation), kOk);
  struct Case {
    std::wstring desktop;
    DWORD expected;  // 1 seen, 2 not seen
  };
  // The empty desktop is the control case: the child must find the window there, otherwise a 2
  // from the other cases could come from a probe that never finds anything.
  const Case cases[] = {
      {L"", 1},
      {desktops.Name(DesktopChoice::kPrivateDesktop), 2},
      {desktops.Name(DesktopChoice::kPrivateStation), 2},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.desktop);
    ChildProcess child = StartTestChild(L"find-window " + class_name, nullptr, test.desktop);
    ASSERT_TRUE(child.process.is_valid());
    ::ResumeThread(child.thread.get());
    // The verdict is the child's exit code, which is final only once the process has ended; read
    // earlier it would be STILL_ACTIVE.
    ASSERT_EQ(::WaitForSingleObject(child.process.get(), 30000), WAIT_OBJECT_0);
    DWORD exit_code = 0;
    ASSERT_TRUE(::GetExitCodeProcess(child.process.get(), &exit_code));
    EXPECT_EQ(exit_code, test.expected);
  }
  ::DestroyWindow(window);
  ::UnregisterClassW(class_name.c_str(), window_class.hInstance);
}

struct AceEntry {
  BYTE type;
  ACCESS_MASK mask;
  std::wstring sid;
  bool operator==(const AceEntry& other) const {
    return type == other.type && mask == other.mask && sid == other.sid;
  }
  // Orders by SID text alone, while equality compares every field. Two entries for one SID would
  // therefore have no fixed relative order after sorting.
  bool operator<(const AceEntry& other) const { return sid < other.sid; }
};

// gtest picks this up by name to print mismatches; the deny entry below shows as
// "1/0xd013e/S-1-5-12". The int conversion stops the BYTE from being written as a character.
void PrintTo(const AceEntry& entry, std::ostream* out) {
  *out << int{entry.type} << "/0x" << std::hex << entry.mask << std::dec << "/"
       << std::string(entry.sid.begin(), entry.sid.end());
}

// A null ACL gives an empty list, and a failing GetAce cuts the list short, which the comparisons
// then report as missing entries.
std::vector<AceEntry> Entries(const ACL* acl) {
  std::vector<AceEntry> entries;
  for (DWORD i = 0; acl && i < acl->AceCount; ++i) {
    void* raw = nullptr;
    if (!::GetAce(const_cast<ACL*>(acl), i, &raw)) break;
    // Allow and deny ACEs share one layout of header, mask and SID, so this cast reads both kinds.
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    entries.push_back({ace->Header.AceType, ace->Mask,
                       Sid::FromPSID(&ace->SidStart)->ToSddlString().value_or(L"?")});
  }
  // The deny entry must come first; the order of the grants does not matter.
  if (!entries.empty()) std::sort(entries.begin() + 1, entries.end());
  return entries;
}

// S-1-5-12 is the restricted code SID. The mask is compared exactly, so a change to the rights
// denied by the desktop DACL has to be made here too.
const AceEntry kDenyRestricted = {ACCESS_DENIED_ACE_TYPE, 0xD013E, L"S-1-5-12"};

// The DACL as built; Wine keeps no DACL on desktops, so reading it back from
// a desktop is left to the Windows-only case below.
TEST(PrivateDesktopTest, DesktopDaclDeniesRestrictedCode) {
  std::optional<std::vector<uint8_t>> from_null = MakeAlternateDesktopDacl({});
  ASSERT_TRUE(from_null);
  // The grants are listed in sorted text order: "S-1-1-0" comes before "S-1-15-2-1" because '-'
  // sorts before '5'.
  const std::vector<AceEntry> expected_from_null = {
      kDenyRestricted,
      {ACCESS_ALLOWED_ACE_TYPE, GENERIC_ALL, L"S-1-1-0"},
      {ACCESS_ALLOWED_ACE_TYPE, GENERIC_ALL, L"S-1-15-2-1"},
  };
  EXPECT_EQ(Entries(reinterpret_cast<ACL*>(from_null->data())), expected_from_null);

  // A real DACL keeps its entries and gets no blanket grant.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:(A;;GA;;;BA)", SDDL_REVISION_1, &descriptor, nullptr));
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  // The DACL pointer leads into the descriptor, so its bytes are copied out before the descriptor
  // is freed.
  std::vector<uint8_t> bytes(reinterpret_cast<uint8_t*>(dacl),
                             reinterpret_cast<uint8_t*>(dacl) + dacl->AclSize);
  ::LocalFree(descriptor);
  std::optional<std::vector<uint8_t>> from_real = MakeAlternateDesktopDacl(bytes);
  ASSERT_TRUE(from_real);
  const std::vector<AceEntry> expected_from_real = {
      kDenyRestricted, {ACCESS_ALLOWED_ACE_TYPE, GENERIC_ALL, L"S-1-5-32-544"}};
  EXPECT_EQ(Entries(reinterpret_cast<ACL*>(from_real->data())), expected_from_real);
}

TEST(PrivateDesktopTest, WindowsOnlyDesktopDaclReadBack) {
  if (base::win::platform_gaps::RunningUnderWine())
    GTEST_SKIP() << "Wine keeps no DACL on desktops";
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  PrivateDesktop desktop;
  ASSERT_EQ(desktop.Initialize(false), kOk);
  SECURITY_INFORMATION info = DACL_SECURITY_INFORMATION;
  // The first query passes no buffer and is expected to fail; it only fills in the size for the
  // second one.
  DWORD needed = 0;
  ::GetUserObjectSecurity(desktop.desktop(), &info, nullptr, 0, &needed);
  std::vector<uint8_t> read_back(needed);
  ASSERT_TRUE(::GetUserObjectSecurity(desktop.desktop(), &info, read_back.data(), needed, &needed));
  ASSERT_TRUE(::GetSecurityDescriptorDacl(read_back.data(), &present, &dacl, &defaulted));
  const std::vector<AceEntry> entries = Entries(dacl);
  EXPECT_NE(std::find(entries.begin(), entries.end(), kDenyRestricted), entries.end());
}

TEST(PrivateDesktopTest, LabelOnlyGoesDown) {
  PrivateDesktop none;
  EXPECT_EQ(none.LowerDesktopLabel(IL_LOW), kDesktopCreateFailed);
  PrivateDesktop desktop;
  ASSERT_EQ(desktop.Initialize(false), kOk);
  // A new desktop reports the highest level, so the first real request is a step down.
  EXPECT_EQ(desktop.integrity_level(), IL_SYSTEM);
  ASSERT_EQ(desktop.LowerDesktopLabel(IL_LOW), kOk);
  EXPECT_EQ(desktop.integrity_level(), IL_LOW);
  // Asking for a level above the current one succeeds without raising anything: the desktop stays
  // at IL_LOW.
  EXPECT_EQ(desktop.LowerDesktopLabel(IL_MEDIUM_LOW), kOk);
  EXPECT_EQ(desktop.integrity_level(), IL_LOW);
  EXPECT_EQ(desktop.LowerDesktopLabel(IL_DEFAULT), kDesktopLabelFailed);
  EXPECT_EQ(desktop.integrity_level(), IL_LOW);
}

}  // namespace
}  // namespace sandbox

/*
 * Checks path-variable expansion against canned answers, the default directory against the shell's
 * own answer, and the policy lookup against scratch registry keys. The expansion cases go through
 * a fake source, so the account and folders of the machine running them do not matter. The policy
 * cases write values with SetPolicy and read the outcome with Applied, which starts from the same
 * default each time, so any other result came from the registry. Values written earlier in a test
 * stay in place for its later steps.
 */
#include "app/user_data_dir.h"

#include <shlobj.h>

#include <gtest/gtest.h>

#include <map>

#include "base/strings/string_util.h"
#include "base/win/scoped_reg_key.h"

namespace app {
namespace {

// Answers from plain fields that a test may change before expanding. A folder missing from the map
// is reported as empty text, and the client name is always absent.
class FakeSource : public PathVariableSource {
 public:
  std::wstring ShellFolder(int csidl) override {
    auto it = folders.find(csidl);
    return it == folders.end() ? std::wstring() : it->second;
  }
  std::optional<std::wstring> UserName() override { return user; }
  std::optional<std::wstring> MachineName() override { return machine; }
  std::optional<std::wstring> ClientName() override { return std::nullopt; }
  std::optional<std::wstring> SessionName() override { return session; }

  // One folder ends in a backslash and the other does not, so both joins are covered: a backslash
  // that follows the first in the value must not be doubled, while "${local_app_data}x" keeps the
  // folder's own.
  std::map<int, std::wstring> folders = {{CSIDL_LOCAL_APPDATA, L"C:\\Users\\u\\AppData\\Local\\"},
                                         {CSIDL_PROGRAM_FILES, L"C:\\Program Files"}};
  std::optional<std::wstring> user = L"alice";
  std::optional<std::wstring> machine = L"box";
  std::optional<std::wstring> session = L"Console";
};

TEST(UserDataDirTest, PathVariablesExpandOnceEach) {
  struct Case {
    const wchar_t* value;
    const wchar_t* expanded;
  } cases[] = {
      {L"\"${local_app_data}\\MyData\"", L"C:\\Users\\u\\AppData\\Local\\MyData"},
      {L"'${program_files}\\x'", L"C:\\Program Files\\x"},
      {L"\"unbalanced'", L"\"unbalanced'"},
      {L"\"", L"\""},
      {L"D:\\${user_name}\\${user_name}", L"D:\\alice\\${user_name}"},
      {L"${machine_name}-${session_name}-${client_name}", L"box-Console-${client_name}"},
      // A folder that cannot be had becomes empty text.
      {L"${documents}\\p", L"\\p"},
      {L"${local_app_data}x", L"C:\\Users\\u\\AppData\\Local\\x"},
  };
  for (const Case& c : cases) {
    FakeSource source;
    EXPECT_EQ(ExpandPathVariables(c.value, source), c.expanded) << base::WideToUTF8(c.value);
  }
  // An absent name leaves the variable's text in place, unlike an absent folder, which is replaced
  // by nothing.
  FakeSource no_user;
  no_user.user = std::nullopt;
  EXPECT_EQ(ExpandPathVariables(L"${user_name}", no_user), L"${user_name}");
}

TEST(UserDataDirTest, DefaultDirectoryCarriesTheInstallSuffix) {
  wchar_t local[MAX_PATH] = {};
  ASSERT_HRESULT_SUCCEEDED(::SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, local));
  base::FilePath dir;
  // The suffix follows the product folder's name directly, so its leading space has to come from
  // the caller.
  ASSERT_TRUE(GetDefaultUserDataDirectory(L" Beta", &dir));
  EXPECT_EQ(dir.native(), std::wstring(local) + L"\\OrvaneBrowser Beta\\User Data");
}

// HKLM and HKCU redirected to scratch keys, so the test neither needs nor
// disturbs the real policy.
class PolicyTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps runs that overlap in time from sharing keys.
    const std::wstring root = L"Software\\OrvaneTest\\" + std::to_wstring(::GetCurrentProcessId());
    ASSERT_EQ(::RegCreateKeyW(HKEY_CURRENT_USER, (root + L"\\lm").c_str(), machine_.Receive()), 0);
    ASSERT_EQ(::RegCreateKeyW(HKEY_CURRENT_USER, (root + L"\\cu").c_str(), user_.Receive()), 0);
    root_ = root;
    // Both scratch keys must be open before this point: once HKEY_CURRENT_USER is redirected,
    // paths under it resolve inside the scratch key.
    ASSERT_EQ(::RegOverridePredefKey(HKEY_LOCAL_MACHINE, machine_.Get()), 0);
    ASSERT_EQ(::RegOverridePredefKey(HKEY_CURRENT_USER, user_.Get()), 0);
  }
  // The redirection is lifted first, because root_ is a path under the real HKEY_CURRENT_USER and
  // would otherwise be looked up inside the scratch key.
  void TearDown() override {
    ::RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
    ::RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    machine_.Close();
    user_.Close();
    ::RegDeleteTreeW(HKEY_CURRENT_USER, root_.c_str());
  }
  // ROOT is a scratch key, which the code under test sees as HKLM or HKCU. The byte count includes
  // the terminating null, and the type is stored as given, so text can be filed under a type that
  // is not a string.
  void SetPolicy(HKEY root, DWORD type, const std::wstring& value) {
    base::win::ScopedRegKey key;
    ASSERT_EQ(::RegCreateKeyW(root, kPolicyKey, key.Receive()), 0);
    ::RegSetValueExW(key.Get(), kUserDataDirPolicyValue, 0, type,
                     reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  }
  base::FilePath Applied() {
    base::FilePath dir(L"C:\\default");
    ApplyUserDataDirectoryPolicy(&dir);
    return dir;
  }

  base::win::ScopedRegKey machine_;
  base::win::ScopedRegKey user_;
  std::wstring root_;
};

TEST_F(PolicyTest, MachinePolicyWinsAndOnlyStringsCount) {
  EXPECT_EQ(Applied().native(), L"C:\\default");
  SetPolicy(user_.Get(), REG_SZ, L"C:\\from-user");
  EXPECT_EQ(Applied().native(), L"C:\\from-user");
  // The user's value from the step before is still set, so this proves precedence and not just
  // presence.
  SetPolicy(machine_.Get(), REG_SZ, L"C:\\from-machine");
  EXPECT_EQ(Applied().native(), L"C:\\from-machine");
  // A machine value of the wrong type is no value: the user's applies.
  SetPolicy(machine_.Get(), REG_DWORD, L"xx");
  EXPECT_EQ(Applied().native(), L"C:\\from-user");
}

TEST_F(PolicyTest, ExpandableStringsAndOversizedValues) {
  ::SetEnvironmentVariableW(L"ORVANE_POLICY_TEST", L"expanded");
  SetPolicy(user_.Get(), REG_EXPAND_SZ, L"C:\\%ORVANE_POLICY_TEST%");
  EXPECT_EQ(Applied().native(), L"C:\\expanded");
  // With the terminating null, 1023 characters take 1024 units and are accepted; one character
  // more and the value counts as absent, which leaves the default.
  SetPolicy(user_.Get(), REG_SZ, std::wstring(1023, L'a'));
  EXPECT_EQ(Applied().native().size(), 1023u);
  SetPolicy(user_.Get(), REG_SZ, std::wstring(1024, L'a'));
  EXPECT_EQ(Applied().native(), L"C:\\default");
}

}  // namespace
}  // namespace app

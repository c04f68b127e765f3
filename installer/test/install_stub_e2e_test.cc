// Runs real stubs, linked around gcab cabinets and the fake setup program,
// and judges them from outside: exit codes, the command line setup received
// and what is left on disk.
#include <windows.h>
// After windows.h.
#include <aclapi.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/win/scoped_handle.h"
#include "base/win/scoped_local_alloc.h"
#include "base/win/scoped_reg_key.h"
#include "testing/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr wchar_t kStubName[] = L"install_stub.exe";
constexpr wchar_t kRecordName[] = L"setup_record.txt";
// What follows the stub's path on setup's command line in each run that is expected to succeed;
// the stub's own arguments come after it.
constexpr wchar_t kSwitches[] =
    L" --archive-resource-name=\"STRATA.PACKED.7Z\" --archive-resource-type=\"B7\"";

// The plain stub lies in the binary directory itself, the ones built with test payloads in a
// subdirectory.
fs::path Variant(const std::wstring& name) {
  if (name == L"install_stub") return testing_support::BinDir() / L"install_stub.exe";
  return testing_support::BinDir() / L"install_stub_tests" / (name + L".exe");
}

// UTF-16 never needs more units than UTF-8 has bytes, so the buffer is large enough and is cut to
// the real length afterwards.
std::wstring FromUtf8(const std::string& text) {
  std::wstring out(text.size(), L'\0');
  out.resize(::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                   out.data(), static_cast<int>(out.size())));
  return out;
}

// One field for each line of the fake setup's record; a line that is not there leaves its field
// empty.
struct Record {
  std::wstring command_line;
  std::wstring module;
  std::wstring archive;
};

// Gives each test its own temporary directory and the helpers to place a stub, run it and look at
// what it left. The cleanup setting is shared state: it lives under HKEY_CURRENT_USER, outside
// that directory, so it is deleted before and after each test. Runs at the same time under one
// user would disturb each other.
class InstallStubTest : public ::testing::Test {
 protected:
  void SetUp() override { DeleteCleanupSetting(); }
  // Runs before temp_ is destroyed, while the attributes can still be reset.
  void TearDown() override {
    DeleteCleanupSetting();
    // Kept files may be read-only; the temp directory must still go.
    std::error_code ignored;
    for (auto& entry : fs::recursive_directory_iterator(temp_.path(), ignored)) {
      ::SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
  }

  static void DeleteCleanupSetting() {
    base::win::ScopedRegKey key;
    // The key is opened, not created: without it there is no value to delete, and that is no
    // failure.
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Stratum", 0, KEY_SET_VALUE, key.Receive()) ==
        ERROR_SUCCESS) {
      ::RegDeleteValueW(key.Get(), L"StrataInstallerCleanup");
    }
  }
  // SIZE counts bytes with the terminator, as the registry does for strings: L"0" is two
  // characters, so 4.
  static void SetCleanupSetting(DWORD type, const void* data, DWORD size) {
    base::win::ScopedRegKey key;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Stratum", 0, nullptr, 0,
                                KEY_SET_VALUE, nullptr, key.Receive(), nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(::RegSetValueExW(key.Get(), L"StrataInstallerCleanup", 0, type,
                               static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
  }

  // A fresh directory holding a copy of the stub VARIANT as install_stub.exe.
  fs::path Place(const std::wstring& variant, const std::wstring& directory = L"") {
    // copy_file does not overwrite, so placing one variant twice in a test needs two directory
    // names.
    const fs::path dir = temp_.path() / (directory.empty() ? variant : directory);
    fs::create_directories(dir);
    fs::copy_file(Variant(variant), dir / kStubName);
    return dir / kStubName;
  }

  // Runs STUB with COMMAND_LINE as written; returns its full exit code.
  static DWORD Run(const fs::path& stub, std::wstring command_line) {
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    // The program is named apart from the command line, so a test can pass a line with a missing
    // quote or no quotes and still start this stub. The string is a copy because CreateProcessW
    // may write into it.
    if (!::CreateProcessW(stub.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          nullptr, &startup, &info)) {
      ADD_FAILURE() << "cannot start " << stub << ": " << ::GetLastError();
      return 0xFFFFFFFF;
    }
    base::win::ScopedHandle process(info.hProcess);
    base::win::ScopedHandle thread(info.hThread);
    // After a minute the test fails but goes on; the code read below is then STILL_ACTIVE (259),
    // not a real exit code.
    EXPECT_EQ(::WaitForSingleObject(process.Get(), 60000), WAIT_OBJECT_0);
    DWORD code = 0;
    ::GetExitCodeProcess(process.Get(), &code);
    return code;
  }
  // ARGUMENTS must bring its own leading space, since nothing is put between it and the closing
  // quote.
  static DWORD RunWith(const fs::path& stub, const std::wstring& arguments) {
    return Run(stub, L"\"" + stub.native() + L"\"" + arguments);
  }

  static std::vector<std::wstring> Entries(const fs::path& dir) {
    std::vector<std::wstring> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    // Directory order is not defined, and the callers compare with ElementsAre, which minds the
    // order.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Work directories are told by their names: "ST_", five upper-case hexadecimal digits and
  // ".tmp", such as ST_1A2B3.tmp.
  static std::vector<fs::path> WorkDirs(const fs::path& dir) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (std::regex_match(entry.path().filename().native(),
                           std::wregex(LR"(ST_[0-9A-F]{5}\.tmp)")))
        found.push_back(entry.path());
    }
    return found;
  }

  static Record ReadRecord(const fs::path& dir) {
    Record record;
    const std::wstring text = FromUtf8(testing_support::ReadFileToString(dir / kRecordName));
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find(L'\n', start);
      if (end == std::wstring::npos) end = text.size();
      const std::wstring line = text.substr(start, end - start);
      // Splits at the first "=" only, so the ones in setup's switches stay in the value.
      const size_t equals = line.find(L'=');
      const std::wstring key = line.substr(0, equals), value = line.substr(equals + 1);
      if (key == L"command_line") record.command_line = value;
      if (key == L"module") record.module = value;
      if (key == L"archive") record.archive = value;
      start = end + 1;
    }
    return record;
  }

  // Checks that setup ran from a work directory beside STUB as SETUP_FILE and
  // received the switches and then APPENDED.
  static void ExpectSetupRan(const fs::path& stub, const std::wstring& setup_file,
                             const std::wstring& appended) {
    const Record record = ReadRecord(stub.parent_path());
    const std::wstring base = stub.parent_path().native() + L"\\";
    // The base ends in a backslash, so a sibling directory whose name merely starts the same does
    // not match. The check has to stop the test, because the next line cuts off that many
    // characters.
    ASSERT_EQ(record.module.compare(0, base.size(), base), 0) << record.module;
    const std::wstring inside = record.module.substr(base.size());
    // SETUP_FILE becomes part of the pattern, so a "." in it matches any character.
    EXPECT_TRUE(std::regex_match(inside, std::wregex(LR"(ST_[0-9A-F]{5}\.tmp\\)" + setup_file)))
        << record.module;
    // The quoted program is compared with the path that setup found for itself, which shows that
    // the file named is the file that ran.
    EXPECT_EQ(record.command_line, L"\"" + record.module + L"\" --install-stub-path=\"" +
                                       stub.native() + L"\"" + kSwitches + appended);
    EXPECT_EQ(record.archive, L"found") << "the switches name the archive in the stub";
  }

  testing_support::ScopedTempDir temp_;
};

TEST_F(InstallStubTest, RunsSetupFromEveryPayloadFormAndRemovesTheWorkDirectory) {
  // The exit codes differ so that a fixed or stale result would show, and 0xC0000005 needs all 32
  // bits to get through. Setup stored in the archive's type is the case that keeps its resource
  // name instead of becoming setup.exe.
  const struct {
    const wchar_t* variant;
    const wchar_t* setup_file;
    DWORD exit_code;
  } kCases[] = {
      {L"mszip", L"setup.exe", 42},
      {L"stored", L"setup.exe", 0},
      {L"two_files", L"setup.exe", 7},            // Only the first file is extracted.
      {L"attributes", L"setup.exe", 0xC0000005},  // A read-only setup.exe is removed too.
      {L"uncompressed", L"setup.exe", 1},
      {L"setup_as_archive_type", L"SETUP_AS_IS.EXE", 99},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.variant);
    const fs::path stub = Place(c.variant);
    const std::wstring appended = L" --exit-code=" + std::to_wstring(c.exit_code);
    EXPECT_EQ(RunWith(stub, appended), c.exit_code);
    ExpectSetupRan(stub, c.setup_file, appended);
    // Only the stub and the record remain: no work directory, whatever setup returned.
    EXPECT_THAT(Entries(stub.parent_path()), ElementsAre(kStubName, kRecordName));
  }
}

TEST_F(InstallStubTest, PassesItsOwnArgumentsOnAsWritten) {
  const fs::path stub = Place(L"mszip");
  const std::wstring path = stub.native();
  // An unquoted program name ends at the first space, so a space in the path would turn its
  // remainder into arguments.
  ASSERT_EQ(path.find(L' '), std::wstring::npos) << "the unquoted cases need a path without spaces";
  const struct {
    std::wstring command_line;
    std::wstring appended;
    DWORD exit_code;
  } kCases[] = {
      {L"\"" + path + L"\" --system-level --exit-code=5", L" --system-level --exit-code=5", 5},
      {L"\"" + path + L"\"  --exit-code=6\t\"a b\"", L"  --exit-code=6\t\"a b\"", 6},
      {L"\"" + path + L"\"--exit-code=8", L" --exit-code=8", 8},
      {L"\"" + path + L" --exit-code=9", L"", 0},  // No closing quote: nothing is passed.
      {path + L" --exit-code=10", L" --exit-code=10", 10},
      {path, L"", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.command_line);
    // Run instead of RunWith, because each case spells out its program name. One stub serves all
    // cases, as every run replaces the record.
    EXPECT_EQ(Run(stub, c.command_line), c.exit_code);
    ExpectSetupRan(stub, L"setup.exe", c.appended);
    EXPECT_THAT(WorkDirs(stub.parent_path()), IsEmpty());
  }
}

TEST_F(InstallStubTest, RefusesCleanupAndFrameSwitchesBeforeCreatingAnything) {
  const fs::path stub = Place(L"mszip");
  // The switches count in any mix of case and also after another argument.
  for (const wchar_t* arguments :
       {L" --cleanup", L" --CleanUp", L" --strata-frame", L" --system-level --STRATA-FRAME"}) {
    EXPECT_EQ(RunWith(stub, arguments), 118u) << arguments;
    // The stub alone is left: no record, so setup did not run, and no work directory.
    EXPECT_THAT(Entries(stub.parent_path()), ElementsAre(kStubName)) << arguments;
  }
}

TEST_F(InstallStubTest, MissingEmptyOrBrokenPayloadsGiveTheirCodesAndLeaveNothing) {
  // 112 stands for a missing archive and 115 for missing setup, and the archive is checked first,
  // so the stub without any payload gives 112. Two archives in one type fail before the archive's
  // type is recorded (112), in two types after it (115). The last case gets furthest: its payload
  // is written, but Windows cannot start it.
  const struct {
    const wchar_t* variant;
    DWORD exit_code;
  } kCases[] = {
      {L"install_stub", 112},  // The plain stub carries no payload.
      {L"only_setup", 112},
      {L"empty_archive", 112},
      {L"two_archives_one_type", 112},
      {L"only_archive", 115},
      {L"two_archives_two_types", 115},
      {L"unknown_name", 115},
      {L"empty_cabinet", 115},
      {L"truncated_cabinet", 115},
      {L"not_a_cabinet", 115},
      {L"zero_folders", 115},  // Would crash the system's cabinet library.
      // No file can be named so; such a name is refused before the write.
      {L"unwritable_setup_name", 119},
      {L"not_a_program", 124},
  };
  for (const auto& c : kCases) {
    const fs::path stub = Place(c.variant);
    // A setup that ran after all would return 3, which is none of the expected codes.
    EXPECT_EQ(RunWith(stub, L" --exit-code=3"), c.exit_code) << c.variant;
    EXPECT_THAT(Entries(stub.parent_path()), ElementsAre(kStubName)) << c.variant;
  }
}

TEST_F(InstallStubTest, RefusesPayloadNamesThatAreNotPlainFileNamesBeforeWritingAnything) {
  // The traversing names point two levels above the work directory: here.
  const std::string kVictim = "a file of the user's\r\n";
  for (const wchar_t* name : {L"VICTIM_RUN.EXE", L"VICTIM_CAB.EX_"}) {
    // Binary mode keeps the line ending as it is, so the comparison further down can be exact.
    std::FILE* file = _wfopen((temp_.path() / name).c_str(), L"wb");
    ASSERT_NE(file, nullptr);
    std::fputs(kVictim.c_str(), file);
    std::fclose(file);
  }
  // The first two names would take a file out of the work directory; the third would add switches
  // to setup's command line, though the archive itself is not written.
  for (const wchar_t* variant : {L"setup_name_leaves_work_dir", L"cabinet_name_leaves_work_dir",
                                 L"archive_name_adds_switches"}) {
    SCOPED_TRACE(variant);
    const fs::path stub = Place(variant);
    EXPECT_EQ(RunWith(stub, L" --exit-code=3"), 119u);
    // Setup never ran (it would have left its record) and nothing is left.
    EXPECT_THAT(Entries(stub.parent_path()), ElementsAre(kStubName));
    for (const wchar_t* name : {L"VICTIM_RUN.EXE", L"VICTIM_CAB.EX_"}) {
      // The whole content is compared, so replacing, cutting or deleting the file would show.
      EXPECT_EQ(testing_support::ReadFileToString(temp_.path() / name), kVictim) << name;
    }
  }
}

TEST_F(InstallStubTest, KeepsTheExtractedFilesWhenTheSettingSaysZero) {
  SetCleanupSetting(REG_SZ, L"0", 4);
  const fs::path stub = Place(L"attributes");
  EXPECT_EQ(RunWith(stub, L" --exit-code=4"), 4u);
  const std::vector<fs::path> work = WorkDirs(stub.parent_path());
  // Stops the test if there is no directory, since work[0] is used from here on.
  ASSERT_EQ(work.size(), 1u);
  // The cabinet itself is gone; the expanded program stays with its attributes.
  EXPECT_THAT(Entries(work[0]), ElementsAre(L"setup.exe"));
  const fs::path setup = work[0] / L"setup.exe";
  // An exact comparison: all four attributes must have come through the expansion, with no others
  // added.
  EXPECT_EQ(::GetFileAttributesW(setup.c_str()),
            static_cast<DWORD>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                               FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_EQ(testing_support::ReadFileToString(setup),
            testing_support::ReadFileToString(testing_support::BinDir() / L"install_stub_tests" /
                                              L"payloads" / L"setup.exe"));

  // Windows keeps the protected DACL on the directory; Wine accepts it but
  // shows a DACL made from the Unix mode instead (see work_dir_test.cc).
  base::win::ScopedSecurityDescriptor descriptor;
  // Points into the memory that the descriptor owns, so the descriptor has to live as long as it
  // is read.
  PACL dacl = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoW(work[0].c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &dacl, nullptr, descriptor.Receive()),
            static_cast<DWORD>(ERROR_SUCCESS));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(descriptor.Get(), &control, &revision);
  // The number of entries says something about the stub only where the protected flag was kept;
  // elsewhere the run just records that it was not.
  if (control & SE_DACL_PROTECTED) {
    EXPECT_EQ(dacl->AceCount, 6);
  } else {
    RecordProperty("work_dir_dacl", "not kept by this platform");
  }
}

TEST_F(InstallStubTest, AnyOtherSettingDeletes) {
  const DWORD zero = 0;
  // Sizes are bytes with the terminator, so "00" takes 6. The last case has the text and size of
  // the setting that keeps files and differs only in its type, which shows that the type counts
  // too.
  const struct {
    const char* label;
    DWORD type;
    const void* data;
    DWORD size;
  } kCases[] = {
      {"00", REG_SZ, L"00", 6},
      {"empty", REG_SZ, L"", 2},
      {"1", REG_SZ, L"1", 4},
      {"dword 0", REG_DWORD, &zero, 4},
      {"expand 0", REG_EXPAND_SZ, L"0", 4},
  };
  for (const auto& c : kCases) {
    SetCleanupSetting(c.type, c.data, c.size);
    // The same variant is placed five times, so each case gets a directory named after its label.
    const fs::path stub = Place(L"mszip", FromUtf8(c.label));
    EXPECT_EQ(RunWith(stub, L""), 0u) << c.label;
    EXPECT_THAT(WorkDirs(stub.parent_path()), IsEmpty()) << c.label;
  }
}

TEST_F(InstallStubTest, PathsOrArgumentsThatDoNotFitStopBeforeSetup) {
  // The stub's directory (with its backslash) at 247 characters leaves no room
  // for a work directory name; at 240 the work directory fits but
  // "SETUP.EX_" inside it does not.
  const size_t temp_length = temp_.path().native().size();
  // A name like ST_1A2B3.tmp and its backslash take 13 characters. 247 + 13 is 260, which with a
  // terminator is over MAX_PATH (260); 240 + 13 is 253, and the 9 of "SETUP.EX_" make 262.
  for (size_t base_length : {247u, 240u}) {
    // The 2 stands for the backslashes before and after the leaf. The temporary path may have at
    // most 237 characters, or the leaf would be empty or its unsigned length would wrap.
    const std::wstring leaf(base_length - temp_length - 2, L'd');
    const fs::path dir = temp_.path() / leaf;
    fs::create_directories(dir);
    // The short name keeps the stub's own path at 252 characters or fewer, so that the stub itself
    // can still be started.
    const fs::path stub = dir / L"s.exe";
    fs::copy_file(Variant(L"mszip"), stub);
    ASSERT_EQ(dir.native().size() + 1, base_length);
    EXPECT_EQ(RunWith(stub, L" --exit-code=3"), 108u) << base_length;
    EXPECT_THAT(Entries(dir), ElementsAre(L"s.exe")) << base_length;
  }

  const fs::path stub = Place(L"mszip");
  // The padding is more than setup's command line can hold. Had it been dropped and setup started,
  // the code would be 3 and a record would be left.
  EXPECT_EQ(RunWith(stub, L" --exit-code=3 --pad=" + std::wstring(1300, L'a')), 105u);
  EXPECT_THAT(Entries(stub.parent_path()), ElementsAre(kStubName));
}

TEST(InstallStubImageTest, IsAGuiProgramWithItsManifest) {
  for (const wchar_t* variant : {L"install_stub", L"mszip"}) {
    SCOPED_TRACE(variant);
    const std::string image = testing_support::ReadFileToString(Variant(variant));
    ASSERT_GT(image.size(), 0x400u);
    uint32_t pe = 0;
    // The four bytes at 0x3C give the offset of the PE signature; the subsystem then lies 4 + 20 +
    // 68 = 92 bytes after it.
    std::memcpy(&pe, image.data() + 0x3C, sizeof(pe));
    uint16_t subsystem = 0;  // Optional header offset 68, after the signature and file header.
    std::memcpy(&subsystem, image.data() + pe + 4 + 20 + 68, sizeof(subsystem));
    EXPECT_EQ(subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);

    // Mapped as data, so the stub does not run and its resources can be read directly.
    HMODULE module = ::LoadLibraryExW(Variant(variant).c_str(), nullptr,
                                      LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module, nullptr);
    // Windows takes a program's manifest from the RT_MANIFEST resource with number 1, so one under
    // another number would not count.
    HRSRC resource = ::FindResourceW(module, MAKEINTRESOURCEW(1), RT_MANIFEST);
    ASSERT_NE(resource, nullptr);
    // Copied into a string because the resource's memory goes away with FreeLibrary.
    const std::string manifest(
        static_cast<const char*>(::LockResource(::LoadResource(module, resource))),
        ::SizeofResource(module, resource));
    ::FreeLibrary(module);
    // "asInvoker" starts the stub without asking for elevation. These are plain text searches, so
    // spelling, quotes and the order of attributes in the manifest matter.
    for (const char* needle :
         {"level=\"asInvoker\"", "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
          "{e2011457-1546-43c5-a5fe-008deee3d3f0}", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
          "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
          "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"}) {
      EXPECT_NE(manifest.find(needle), std::string::npos) << needle;
    }
  }
}

}  // namespace

#include "installer/cabinet.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/support/test_support.h"

namespace installer {
namespace {

// Cabinets made by gcab at build time (test/make_test_payloads.py).
std::filesystem::path Payload(const wchar_t* name) {
  return testing_support::BinDir() / L"install_stub_tests" / L"payloads" / name;
}

class CabinetTest : public ::testing::Test {
 protected:
  std::filesystem::path destination() const { return dir_.path() / L"setup.exe"; }
  // The cabinet is expanded from a copy in the work directory, as the stub does.
  bool ExpandPayload(const wchar_t* name, ExpandedFileInfo* info = nullptr) {
    const auto cabinet = dir_.path() / L"SETUP.EX_";
    EXPECT_TRUE(std::filesystem::copy_file(Payload(name), cabinet,
                                           std::filesystem::copy_options::overwrite_existing));
    return Expand(cabinet.c_str(), destination().c_str(), info);
  }
  void TearDown() override { ::SetFileAttributesW(destination().c_str(), FILE_ATTRIBUTE_NORMAL); }
  testing_support::ScopedTempDir dir_;
};

TEST_F(CabinetTest, CompressedAndStoredCabinetsYieldTheSetupProgram) {
  const std::string setup = testing_support::ReadFileToString(Payload(L"setup.exe"));
  ASSERT_GT(setup.size(), 1000u);
  // Only the first file of two_files.cab comes out, into the one destination.
  for (const wchar_t* cabinet : {L"mszip.cab", L"stored.cab", L"two_files.cab"}) {
    ASSERT_TRUE(ExpandPayload(cabinet)) << cabinet;
    EXPECT_EQ(testing_support::ReadFileToString(destination()), setup) << cabinet;
    EXPECT_EQ(::GetFileAttributesW(destination().c_str()),
              static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE))
        << "gcab writes the archive attribute";
  }
}

TEST_F(CabinetTest, CarriesTheCabinetsDateTimeAndAttributes) {
  ExpandedFileInfo info = {};
  ASSERT_TRUE(ExpandPayload(L"attributes.cab", &info));
  // The cabinet holds 0x67; the "run after extraction" bit 0x40 is dropped.
  const DWORD expected = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                         FILE_ATTRIBUTE_ARCHIVE;
  EXPECT_EQ(info.attributes, expected);
  EXPECT_EQ(::GetFileAttributesW(destination().c_str()), expected);

  // gcab stored 2021-03-04 05:06:08 as local time. Wine does not keep creation
  // times (SetFileTime ignores them), so the time applied is checked as returned.
  SYSTEMTIME local = {2021, 3, 0, 4, 5, 6, 8, 0};
  SYSTEMTIME utc = {};
  ASSERT_TRUE(::TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc));
  FILETIME want = {};
  ASSERT_TRUE(::SystemTimeToFileTime(&utc, &want));
  EXPECT_EQ(info.creation_time.dwHighDateTime, want.dwHighDateTime);
  EXPECT_EQ(info.creation_time.dwLowDateTime, want.dwLowDateTime);
}

TEST_F(CabinetTest, BrokenCabinetsLeaveNoDestinationFile) {
  for (const wchar_t* cabinet : {L"truncated.cab", L"not_a_cabinet.cab", L"empty.bin"}) {
    EXPECT_FALSE(ExpandPayload(cabinet)) << cabinet;
    EXPECT_EQ(::GetFileAttributesW(destination().c_str()), INVALID_FILE_ATTRIBUTES) << cabinet;
  }
  EXPECT_FALSE(Expand(L"SETUP.EX_", destination().c_str(), nullptr)) << "no directory part";
}

}  // namespace
}  // namespace installer

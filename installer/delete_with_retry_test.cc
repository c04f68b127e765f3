/*
 * Exercises DeleteWithRetry on real files and directories in a temporary directory, both where the
 * delete succeeds and where the path stays busy. The busy cases pass a high starting attempt,
 * which cuts the retries short.
 */
#include "installer/delete_with_retry.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "installer/scoped_handle.h"
#include "testing/support/test_support.h"

namespace installer {
namespace {

class DeleteWithRetryTest : public ::testing::Test {
 protected:
  // A failed write is recorded but does not stop the test; the path comes back either way.
  std::filesystem::path Make(const wchar_t* name, const char* contents = "x") {
    const auto path = dir_.path() / name;
    EXPECT_TRUE(testing_support::WriteStringToFile(path, contents));
    return path;
  }
  testing_support::ScopedTempDir dir_;
};

TEST_F(DeleteWithRetryTest, DeletesFilesReadOnlyFilesAndEmptyDirectories) {
  const auto plain = Make(L"plain");
  const auto read_only = Make(L"read-only");
  // The attribute denies the first delete, so this path passes only if it is cleared and the
  // delete tried again.
  ASSERT_TRUE(::SetFileAttributesW(read_only.c_str(), FILE_ATTRIBUTE_READONLY));
  const auto empty_dir = dir_.path() / L"empty";
  ASSERT_TRUE(::CreateDirectoryW(empty_dir.c_str(), nullptr));
  for (const auto& path : {plain, read_only, empty_dir}) {
    EXPECT_TRUE(DeleteWithRetry(path.c_str())) << path;
    EXPECT_EQ(::GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES) << path;
  }
  // A missing file and a missing parent directory give different system errors; both count as
  // gone.
  EXPECT_TRUE(DeleteWithRetry((dir_.path() / L"never-there").c_str()));
  EXPECT_TRUE(DeleteWithRetry((dir_.path() / L"no-dir" / L"file").c_str()));
}

TEST_F(DeleteWithRetryTest, GivesUpOnABusyPathAfterTheLastAttempt) {
  const auto full_dir = dir_.path() / L"full";
  ASSERT_TRUE(::CreateDirectoryW(full_dir.c_str(), nullptr));
  ASSERT_TRUE(testing_support::WriteStringToFile(full_dir / L"inside", "x"));
  const auto held = Make(L"held");
  // Sharing only reads makes any open for deletion fail with a sharing violation while this handle
  // lives.
  ScopedHandle holder(::CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(holder.is_valid());

  // Start near the end so that only one 100 ms pause is spent.
  EXPECT_FALSE(DeleteWithRetry(full_dir.c_str(), kMaxDeleteAttempts - 1));
  EXPECT_NE(::GetFileAttributesW(full_dir.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_FALSE(DeleteWithRetry(held.c_str(), kMaxDeleteAttempts - 1));
  EXPECT_NE(::GetFileAttributesW(held.c_str()), INVALID_FILE_ATTRIBUTES);

  holder.Close();
  // Attempt 99 marks the file and attempt 100 finds nothing, so no pause is needed.
  EXPECT_TRUE(DeleteWithRetry(held.c_str(), kMaxDeleteAttempts - 1));
  EXPECT_EQ(::GetFileAttributesW(held.c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
}  // namespace installer

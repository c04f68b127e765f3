/*
 * Builds fake records in memory and checks that the accessors read the right fields from them. The
 * instances are constructed directly, so the process-wide one stays unset.
 */
#include "app/install_details.h"

#include <gtest/gtest.h>

#include <cstring>

namespace app {
namespace {

// The early library's record, built byte by byte at the documented offsets.
struct FakePayload {
  // The suffix pointer fills bytes 24 to 31 of the mode, and the record must reach past the flag
  // at byte 73.
  alignas(8) unsigned char mode[32] = {};
  alignas(8) unsigned char record[80] = {};

  FakePayload(const wchar_t* suffix, const wchar_t* channel, size_t channel_length,
              unsigned char extended_stable) {
    // The record points into this same object, so a copy would still refer to the mode of the
    // original.
    const void* mode_pointer = mode;
    std::memcpy(mode + 24, &suffix, sizeof(suffix));
    std::memcpy(record + 16, &mode_pointer, sizeof(mode_pointer));
    std::memcpy(record + 24, &channel, sizeof(channel));
    std::memcpy(record + 32, &channel_length, sizeof(channel_length));
    record[73] = extended_stable;
  }
};

TEST(InstallDetailsTest, ReadsTheRecordFields) {
  // The channel name need not be terminated: only its length counts.
  const wchar_t channel[] = L"betaXXXX";
  FakePayload payload(L" Beta", channel, 4, 1);
  InstallDetails details(payload.record);
  EXPECT_EQ(details.install_suffix(), L" Beta");
  EXPECT_EQ(details.channel(), L"beta");
  EXPECT_TRUE(details.is_extended_stable_channel());

  // A null channel pointer must read as an empty name.
  FakePayload stable(L"", nullptr, 0, 0);
  InstallDetails default_mode(stable.record);
  EXPECT_EQ(default_mode.install_suffix(), L"");
  EXPECT_EQ(default_mode.channel(), L"");
  EXPECT_FALSE(default_mode.is_extended_stable_channel());
}

TEST(InstallDetailsDeathTest, NullSuffixBreaksTheContract) {
  FakePayload payload(nullptr, nullptr, 0, 0);
  InstallDetails details(payload.record);
  // The pattern names the suffix, so a failure of the earlier check on the mode pointer would not
  // pass.
  EXPECT_DEATH(details.install_suffix(), "Check failed: suffix");
}

}  // namespace
}  // namespace app

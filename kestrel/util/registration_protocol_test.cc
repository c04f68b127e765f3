/*
 * Pins down the pipe protocol from the outside: where fields lie in the bytes, which requests are
 * refused and with what text, and which handle values survive 32 bits. Requests are put together
 * byte by byte rather than through the structs, so a changed struct layout makes the decoded
 * fields differ from what was written. The error strings are compared whole, so rewording one in
 * the decoder means changing it here too.
 */
#include "kestrel/util/registration_protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace kestrel {
namespace {

// Little-endian bytes laid out by offset, independently of the structs.
class Bytes {
 public:
  // The vector starts zeroed, so bytes that a test does not put are 0.
  explicit Bytes(size_t size) : bytes_(size) {}
  // Writes the low byte first: 0x1234 with width 2 becomes 34 12. There is no bounds check, so
  // offset + width must stay within the size. Returning the object allows chained calls.
  Bytes& Put(size_t offset, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) bytes_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    return *this;
  }
  const std::vector<uint8_t>& get() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// Builds a whole register message. Offsets are those within RegistrationRequest plus 4 for the
// type in front, so the crash address, at 8 in the struct, goes to 12.
Bytes Registration(int32_t version, uint32_t pid, uint64_t crash, uint64_t non_crash,
                   uint64_t critical_section) {
  Bytes bytes(36);
  // The cast keeps the bit pattern of a negative version: -1 is sent as four 0xff bytes.
  bytes.Put(0, 0, 4).Put(4, static_cast<uint32_t>(version), 4).Put(8, pid, 4);
  bytes.Put(12, crash, 8).Put(20, non_crash, 8).Put(28, critical_section, 8);
  return bytes;
}

TEST(RegistrationProtocolTest, DecodesFieldsAtTheirOffsets) {
  ClientToServerMessage message;
  std::string error;
  ASSERT_TRUE(DecodeClientToServerMessage(
      Registration(1, 0x1234, 0x7ff612340010, 0x7ff612340020, 0x7ff612340100).get(), &message,
      &error))
      << error;
  EXPECT_EQ(message.type, ClientToServerMessage::kRegister);
  EXPECT_EQ(message.registration.version, 1);
  EXPECT_EQ(message.registration.client_process_id, 0x1234u);
  EXPECT_EQ(message.registration.crash_exception_information, 0x7ff612340010u);
  EXPECT_EQ(message.registration.non_crash_exception_information, 0x7ff612340020u);
  EXPECT_EQ(message.registration.critical_section_address, 0x7ff612340100u);

  Bytes shutdown(36);
  shutdown.Put(0, 1, 4).Put(4, 0xfedcba9876543210, 8);
  ASSERT_TRUE(DecodeClientToServerMessage(shutdown.get(), &message, &error));
  EXPECT_EQ(message.type, ClientToServerMessage::kShutdown);
  EXPECT_EQ(message.shutdown.token, 0xfedcba9876543210u);

  ServerToClientMessage response = {};
  response.registration = {0x11223344, -2, 0x7f};
  const uint8_t expected[12] = {0x44, 0x33, 0x22, 0x11, 0xfe, 0xff, 0xff, 0xff, 0x7f, 0, 0, 0};
  EXPECT_EQ(std::memcmp(response.bytes, expected, sizeof(expected)), 0);
}

TEST(RegistrationProtocolTest, RefusesMalformedRequests) {
  constexpr uint64_t kGood = 0x7ff612340010;
  struct Case {
    std::vector<uint8_t> bytes;
    const char* error;  // null: accepted
  };
  Bytes ping(36);
  ping.Put(0, 2, 4);
  Bytes unknown_type(36);
  unknown_type.Put(0, 3, 4);
  Bytes huge_type(36);
  huge_type.Put(0, 0x80000000u, 4);
  // Rows that fail have a single fault, or one that is checked before any other. The 37 zero bytes
  // would read as a registration with version 0, but the size is refused first. The type
  // 0x80000000 is printed as unsigned.
  const Case kCases[] = {
      {ping.get(), nullptr},
      {std::vector<uint8_t>(ping.get().begin(), ping.get().begin() + 35),
       "ReadExactly: expected 36, observed 35"},
      {std::vector<uint8_t>(37), "ReadExactly: expected 36, observed 37"},
      {{}, "ReadExactly: expected 36, observed 0"},
      {unknown_type.get(), "unhandled message type: 3"},
      {huge_type.get(), "unhandled message type: 2147483648"},
      {Registration(2, 7, kGood, kGood, 0).get(), "unexpected version. got: 2 expecting: 1"},
      {Registration(-1, 7, kGood, kGood, 0).get(), "unexpected version. got: -1 expecting: 1"},
      {Registration(1, 0, kGood, kGood, 0).get(), "client pid 0"},
      {Registration(1, 7, kGood, 0, 0).get(), nullptr},
      {Registration(1, 7, 0, kGood, 0).get(), "implausible crash_exception_information: 0x0"},
      {Registration(1, 7, 0x8000, kGood, 0).get(),
       "implausible crash_exception_information: 0x8000"},
      {Registration(1, 7, 0xffff800000001000, kGood, 0).get(),
       "implausible crash_exception_information: 0xffff800000001000"},
      // The record would run past the end of user space.
      {Registration(1, 7, kClientAddressLimit - 8, kGood, 0).get(),
       "implausible crash_exception_information: 0x7ffffffefff8"},
      {Registration(1, 7, kGood, UINT64_MAX, 0).get(),
       "implausible non_crash_exception_information: 0xffffffffffffffff"},
      {Registration(1, 7, kGood, kGood, 4).get(), "implausible critical_section_address: 0x4"},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.error ? test.error : "accepted");
    // Made anew for each row, so no text or field is left over from the previous one.
    ClientToServerMessage message;
    std::string error;
    EXPECT_EQ(DecodeClientToServerMessage(test.bytes, &message, &error), test.error == nullptr);
    if (test.error) {
      EXPECT_EQ(error, test.error);
    }
  }
}

TEST(RegistrationProtocolTest, HandleValuesAreSignExtended) {
  EXPECT_EQ(HandleToInt(reinterpret_cast<HANDLE>(0x7ffffffc)), 0x7ffffffc);
  EXPECT_EQ(HandleToInt(INVALID_HANDLE_VALUE), -1);
  EXPECT_EQ(IntToHandle(-4), reinterpret_cast<HANDLE>(static_cast<intptr_t>(-4)));
  // The top bit is set, so widening fills the upper half with ones on a 64-bit build.
  EXPECT_EQ(IntToHandle(static_cast<int32_t>(0x80000000u)),
            reinterpret_cast<HANDLE>(static_cast<intptr_t>(INT32_MIN)));
}

TEST(RegistrationProtocolDeathTest, HandleBeyondThirtyTwoBitsIsFatal) {
  // The low half is 0, which widens back to 0 and not to the original value.
  EXPECT_DEATH(HandleToInt(reinterpret_cast<HANDLE>(0x100000000)), "Check failed");
  // This one fits in 32 unsigned bits but not in a signed value, so it is fatal as well.
  EXPECT_DEATH(HandleToInt(reinterpret_cast<HANDLE>(0x80000000)), "Check failed");
}

}  // namespace
}  // namespace kestrel

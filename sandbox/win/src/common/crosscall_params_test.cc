#include "sandbox/win/src/common/crosscall_params.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "sandbox/win/src/common/ipc_dispatcher.h"
#include "sandbox/win/src/test/ipc_test_dispatcher.h"
#include "testing/support/test_support.h"

namespace sandbox {
namespace {

template <typename T>
void Put(uint8_t* base, size_t offset, T value) {
  std::memcpy(base + offset, &value, sizeof(value));
}
template <typename T>
T Get(const uint8_t* base, size_t offset) {
  T value;
  std::memcpy(&value, base + offset, sizeof(value));
  return value;
}

// A channel placed right before an inaccessible page, so that any read past
// the channel's end faults instead of passing unnoticed.
class GuardedChannel {
 public:
  explicit GuardedChannel(size_t size = kIpcChannelSize) : size_(size) {
    const size_t page = 4096;
    region_ = static_cast<uint8_t*>(
        ::VirtualAlloc(nullptr, 2 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old;
    ::VirtualProtect(region_ + page, page, PAGE_NOACCESS, &old);
    data_ = region_ + page - size;
    std::memset(data_, 0, size);
  }
  ~GuardedChannel() { ::VirtualFree(region_, 0, MEM_RELEASE); }
  uint8_t* data() { return data_; }
  size_t size() const { return size_; }

 private:
  size_t size_;
  uint8_t* region_;
  uint8_t* data_;
};

// The echo call's request: S "name", U 7, P 0x1122334455667788, B "abcd".
SandboxResult PackEcho(uint8_t* buffer, size_t size, std::wstring_view text, PackedRequest* packed,
                       const char* bytes = "abcd") {
  const uint32_t number = 7;
  const uint64_t address = 0x1122334455667788ull;
  const IpcInParam params[] = {{kWideStringParam, text.data(), text.size() * sizeof(wchar_t)},
                               {kUint32Param, &number, 4},
                               {kPointerParam, &address, 8},
                               {kInOutParam, bytes, std::strlen(bytes)}};
  return PackRequest(buffer, size, kTestEchoCall, params, 4, packed);
}

TEST(CrossCallParamsTest, PackedRequestHasTheWireLayoutAndRoundTrips) {
  GuardedChannel channel;
  PackedRequest packed;
  ASSERT_EQ(kOk, PackEcho(channel.data(), channel.size(), L"name", &packed));
  uint8_t* b = channel.data();
  EXPECT_EQ(100u, Get<uint32_t>(b, 0));
  EXPECT_EQ(1u, Get<uint32_t>(b, 4));  // an in/out parameter is present
  EXPECT_EQ(4u, Get<uint64_t>(b, 96));
  // The first parameter follows the five slots; later ones are 8-aligned.
  const uint32_t expected[][3] = {{1, 164, 8}, {2, 176, 4}, {3, 184, 8}, {4, 192, 4}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(expected[i][0], Get<uint32_t>(b, 104 + 12 * i)) << i;
    EXPECT_EQ(expected[i][1], Get<uint32_t>(b, 108 + 12 * i)) << i;
    EXPECT_EQ(expected[i][2], Get<uint32_t>(b, 112 + 12 * i)) << i;
    EXPECT_EQ(expected[i][1], packed.offsets[i]);
  }
  EXPECT_EQ(196u, Get<uint32_t>(b, 104 + 48 + 4));  // end offset

  CrossCallParams params;
  ASSERT_TRUE(params.CopyValidated(b, channel.size()));
  // Changes after the copy have no effect.
  std::memset(b, 0xCC, channel.size());
  IpcArgs args;
  ASSERT_TRUE(ExtractParams(&params, &args));
  ASSERT_EQ(4u, args.count);
  EXPECT_EQ(L"name", args.args[0].text);
  EXPECT_EQ(7u, args.args[1].number);
  EXPECT_EQ(0x1122334455667788ull, args.args[2].address);
  ASSERT_EQ(4u, args.args[3].size);
  EXPECT_EQ(0, std::memcmp(args.args[3].buffer, "abcd", 4));
  EXPECT_EQ(params.data() + 192, args.args[3].buffer);
}

TEST(CrossCallParamsTest, PackingRefusesWhatDoesNotFit) {
  GuardedChannel channel;
  PackedRequest packed;
  // After the 164-byte header of S U P B: the string, then U at the next
  // 8-byte boundary, P 8 bytes later and an empty B at the very end. A string
  // that leaves exactly that room fits; one more character pushes P out.
  const size_t room = (kIpcChannelSize - 16 - 164) / 2;
  EXPECT_EQ(kOk, PackEcho(channel.data(), channel.size(), std::wstring(room, L'x'), &packed, ""));
  EXPECT_EQ(kIpcChannelSize, Get<uint32_t>(channel.data(), 104 + 48 + 4));
  EXPECT_EQ(kNoSpace,
            PackEcho(channel.data(), channel.size(), std::wstring(room + 1, L'x'), &packed, ""));
  const uint32_t number = 1;
  const IpcInParam one = {kUint32Param, &number, 4};
  EXPECT_EQ(kBadParams,
            PackRequest(channel.data(), channel.size(), IpcTag::kPing1, &one, 0, &packed));
  EXPECT_EQ(kBadParams,
            PackRequest(channel.data(), channel.size(), IpcTag::kPing1, &one, 10, &packed));
  const IpcInParam bad_type = {kInvalidParam, &number, 4};
  EXPECT_EQ(kBadParams,
            PackRequest(channel.data(), channel.size(), IpcTag::kPing1, &bad_type, 1, &packed));
}

// Starts from a valid echo request and breaks one field.
struct MalformedCase {
  const char* name;
  void (*mutate)(uint8_t* b);
  size_t channel_size;
};

constexpr size_t kSlot0 = 104;
constexpr size_t kEndSlot = 104 + 48 + 4;

const MalformedCase kMalformed[] = {
    {"count 0", [](uint8_t* b) { Put<uint64_t>(b, 96, 0); }, kIpcChannelSize},
    {"count 10", [](uint8_t* b) { Put<uint64_t>(b, 96, 10); }, kIpcChannelSize},
    {"count whose header size overflows",
     [](uint8_t* b) { Put<uint64_t>(b, 96, 0x1555555555555556ull); }, kIpcChannelSize},
    {"count with the high bit", [](uint8_t* b) { Put<uint64_t>(b, 96, (1ull << 63) | 4); },
     kIpcChannelSize},
    {"end offset beyond the channel", [](uint8_t* b) { Put<uint32_t>(b, kEndSlot, 1025); },
     kIpcChannelSize},
    {"end offset inside the header", [](uint8_t* b) { Put<uint32_t>(b, kEndSlot, 163); },
     kIpcChannelSize},
    {"end offset huge", [](uint8_t* b) { Put<uint32_t>(b, kEndSlot, 0xFFFFFFFFu); },
     kIpcChannelSize},
    {"type 0", [](uint8_t* b) { Put<uint32_t>(b, kSlot0, 0); }, kIpcChannelSize},
    {"type 5", [](uint8_t* b) { Put<uint32_t>(b, kSlot0 + 12, 5); }, kIpcChannelSize},
    {"offset inside the header", [](uint8_t* b) { Put<uint32_t>(b, kSlot0 + 4, 160); },
     kIpcChannelSize},
    {"parameter past the end offset", [](uint8_t* b) { Put<uint32_t>(b, kSlot0 + 36 + 8, 5); },
     kIpcChannelSize},
    {"offset plus size wraps",
     [](uint8_t* b) {
       Put<uint32_t>(b, kSlot0 + 36 + 4, 0xFFFFFFF0u);
       Put<uint32_t>(b, kSlot0 + 36 + 8, 0x20);
     },
     kIpcChannelSize},
    {"size wraps from a valid offset",
     [](uint8_t* b) { Put<uint32_t>(b, kSlot0 + 8, 0xFFFFFFFFu); }, kIpcChannelSize},
    {"odd string size", [](uint8_t* b) { Put<uint32_t>(b, kSlot0 + 8, 7); }, kIpcChannelSize},
    {"number of 3 bytes", [](uint8_t* b) { Put<uint32_t>(b, kSlot0 + 12 + 8, 3); },
     kIpcChannelSize},
    {"number of 8 bytes", [](uint8_t* b) { Put<uint32_t>(b, kSlot0 + 12 + 8, 8); },
     kIpcChannelSize},
    {"address of 4 bytes", [](uint8_t* b) { Put<uint32_t>(b, kSlot0 + 24 + 8, 4); },
     kIpcChannelSize},
    {"channel below the minimum", [](uint8_t*) {}, 96},
    {"channel above the private copy", [](uint8_t*) {}, 2048},
    {"header larger than the channel", [](uint8_t* b) { Put<uint64_t>(b, 96, 9); }, 192},
};

TEST(CrossCallParamsTest, MalformedRequestsAreRefusedWithBadIpc) {
  IpcTestDispatcher dispatcher;
  for (const MalformedCase& c : kMalformed) {
    SCOPED_TRACE(c.name);
    GuardedChannel channel;
    PackedRequest packed;
    ASSERT_EQ(kOk, PackEcho(channel.data(), channel.size(), L"name", &packed));
    c.mutate(channel.data());
    CallAnswer answer;
    std::memset(&answer, 0xEE, sizeof(answer));
    HandleRequest(channel.data(), c.channel_size, &dispatcher, {}, &answer);
    EXPECT_EQ(kBadIpc, answer.outcome);
    EXPECT_EQ(0u, answer.extended_count);
    EXPECT_EQ(0, dispatcher.calls.load());
  }
}

TEST(CrossCallParamsTest, HandlerSelectionNeedsTheExactTypesAndItsResult) {
  IpcTestDispatcher dispatcher;
  GuardedChannel channel;
  PackedRequest packed;
  CallAnswer answer;
  // Ping1 with the right type is served; as a string or with two numbers it
  // matches no registered call.
  const uint32_t cookie = 5;
  const IpcInParam numbers[] = {{kUint32Param, &cookie, 4}, {kUint32Param, &cookie, 4}};
  ASSERT_EQ(kOk, PackRequest(channel.data(), channel.size(), IpcTag::kPing1, numbers, 1, &packed));
  HandleRequest(channel.data(), channel.size(), &dispatcher, {}, &answer);
  EXPECT_EQ(kOk, answer.outcome);
  EXPECT_EQ(1u, answer.tag);
  EXPECT_EQ(2u, answer.extended_count);
  EXPECT_EQ(10u, answer.extended[1]);

  ASSERT_EQ(kOk, PackRequest(channel.data(), channel.size(), IpcTag::kPing1, numbers, 2, &packed));
  HandleRequest(channel.data(), channel.size(), &dispatcher, {}, &answer);
  EXPECT_EQ(kBadIpc, answer.outcome);
  const IpcInParam text = {kWideStringParam, L"ab", 4};
  ASSERT_EQ(kOk, PackRequest(channel.data(), channel.size(), IpcTag::kPing1, &text, 1, &packed));
  HandleRequest(channel.data(), channel.size(), &dispatcher, {}, &answer);
  EXPECT_EQ(kBadIpc, answer.outcome);
  ASSERT_EQ(kOk,
            PackRequest(channel.data(), channel.size(), IpcTag::kNtOpenFile, numbers, 1, &packed));
  HandleRequest(channel.data(), channel.size(), &dispatcher, {}, &answer);
  EXPECT_EQ(kBadIpc, answer.outcome);

  // Ping2 refuses a buffer that is not 4 bytes: the call fails, and the
  // channel keeps the child's bytes.
  const uint64_t wide = 3;
  const IpcInParam buffer = {kInOutParam, &wide, 8};
  ASSERT_EQ(kOk, PackRequest(channel.data(), channel.size(), IpcTag::kPing2, &buffer, 1, &packed));
  HandleRequest(channel.data(), channel.size(), &dispatcher, {}, &answer);
  EXPECT_EQ(kIpcFailed, answer.outcome);
  EXPECT_EQ(3u, Get<uint64_t>(channel.data(), packed.offsets[0]));
  const uint32_t narrow = 7;
  const IpcInParam buffer4 = {kInOutParam, &narrow, 4};
  ASSERT_EQ(kOk, PackRequest(channel.data(), channel.size(), IpcTag::kPing2, &buffer4, 1, &packed));
  HandleRequest(channel.data(), channel.size(), &dispatcher, {}, &answer);
  EXPECT_EQ(kOk, answer.outcome);
  EXPECT_EQ(21u, Get<uint32_t>(channel.data(), packed.offsets[0]));
}

// Random corruption of valid requests: every outcome is one of the three
// the server gives, nothing reads past the channel (the guard page would
// fault), and whatever is accepted lies inside the request.
TEST(CrossCallParamsTest, FuzzedRequestsStayInsideTheChannel) {
  IpcTestDispatcher dispatcher;
  GuardedChannel channel;
  std::mt19937 random(static_cast<uint32_t>(testing_support::TestSeed(20261219)));
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    PackedRequest packed;
    const std::wstring text(random() % 40, L'q');
    ASSERT_EQ(kOk, PackEcho(channel.data(), channel.size(), text, &packed));
    uint8_t* b = channel.data();
    const int edits = 1 + random() % 4;
    for (int e = 0; e < edits; ++e) {
      switch (random() % 4) {
        case 0:  // one bit anywhere in the header and slots
          b[random() % 168] ^= static_cast<uint8_t>(1u << (random() % 8));
          break;
        case 1:  // a slot field set to a random or boundary value
          Put<uint32_t>(b, 104 + 4 * (random() % 15),
                        random() % 2 ? static_cast<uint32_t>(random()) : 1016 + random() % 16);
          break;
        case 2:
          Put<uint64_t>(b, 96, random() % 12);
          break;
        default:
          Put<uint32_t>(b, 104 + 12 * (random() % 10) + 4, static_cast<uint32_t>(random() % 1100));
          break;
      }
    }
    CrossCallParams params;
    if (params.CopyValidated(b, channel.size())) {
      ASSERT_LE(params.total_size(), channel.size());
      for (size_t i = 0; i < params.count(); ++i) {
        const ParamSlot slot = params.slot(i);
        ASSERT_GE(slot.offset, RequestHeaderSize(params.count()));
        ASSERT_LE(uint64_t{slot.offset} + slot.size, params.total_size());
      }
      ++accepted;
    }
    CallAnswer answer;
    HandleRequest(b, channel.size(), &dispatcher, {}, &answer);
    ASSERT_TRUE(answer.outcome == kOk || answer.outcome == kBadIpc || answer.outcome == kIpcFailed)
        << answer.outcome;
  }
  // The mutations must leave enough requests valid to reach the handlers.
  EXPECT_GT(accepted, 1000);
  EXPECT_GT(dispatcher.calls.load(), 100);
}

// A child rewriting its request while the broker copies and validates it:
// whatever the broker accepts must be what it checked, never beyond the
// channel (the guard page) and never a mix the checks did not see.
TEST(CrossCallParamsTest, RequestsRewrittenDuringValidationStayInsideTheChannel) {
  GuardedChannel channel;
  PackedRequest packed;
  ASSERT_EQ(kOk, PackEcho(channel.data(), channel.size(), L"name", &packed));
  std::atomic<bool> stop{false};
  std::thread child([&] {
    std::mt19937 random(static_cast<uint32_t>(testing_support::TestSeed(7)));
    auto* words = reinterpret_cast<uint32_t*>(channel.data());
    while (!stop.load(std::memory_order_relaxed)) {
      const size_t index = 24 + random() % 20;  // the count and the slots
      const uint32_t value = random() % 2 ? static_cast<uint32_t>(random()) : random() % 1100;
      std::atomic_ref<uint32_t>(words[index]).store(value, std::memory_order_relaxed);
      if (random() % 64 == 0) {
        PackEcho(channel.data(), channel.size(), L"name", &packed);
      }
    }
  });
  IpcTestDispatcher dispatcher;
  for (int round = 0; round < 20000; ++round) {
    CrossCallParams params;
    if (params.CopyValidated(channel.data(), channel.size())) {
      ASSERT_LE(params.total_size(), channel.size());
      for (size_t i = 0; i < params.count(); ++i) {
        const ParamSlot slot = params.slot(i);
        ASSERT_GE(slot.offset, RequestHeaderSize(params.count()));
        ASSERT_LE(uint64_t{slot.offset} + slot.size, params.total_size());
      }
      IpcArgs args;
      if (ExtractParams(&params, &args)) {
        for (size_t i = 0; i < args.count; ++i) {
          if (args.args[i].type == kInOutParam) {
            ASSERT_GE(args.args[i].buffer, params.data());
            ASSERT_LE(args.args[i].buffer + args.args[i].size, params.data() + params.total_size());
          }
        }
      }
    }
    CallAnswer answer;
    HandleRequest(channel.data(), channel.size(), &dispatcher, {}, &answer);
  }
  stop = true;
  child.join();
}

}  // namespace
}  // namespace sandbox

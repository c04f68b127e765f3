/*
 * Checks three things about a region that carries one user stream: which byte layouts are
 * accepted, how the handle-and-size argument is parsed, and which handles can be mapped. The
 * layout tests build an image in ordinary memory with RegionImage and pass it to ReadUserStream,
 * so they need no section. The last test copies such an image into a real section and goes through
 * UserStreamRegion::Map and Read.
 */
#include "kestrel/handler/user_stream_region.h"

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cstring>

#include "base/win/scoped_handle.h"
#include "base/win/scoped_local_alloc.h"
#include "base/win/scoped_mapped_view.h"

namespace kestrel {
namespace {

// A region image: header, then the data block at OFFSET.
struct RegionImage {
  // The header takes bytes 0 to 15: magic, version, stream type and block offset. The block holds
  // a sequence, a data size and the data.
  std::vector<uint8_t> bytes;

  // With offset 16 and five data bytes the image is 16 + 8 + 5 = 29 bytes; extra adds zero bytes
  // at the end.
  RegionImage(uint32_t offset, int32_t sequence, std::vector<uint8_t> data, size_t extra = 0) {
    bytes.resize(offset + 8 + data.size() + extra);
    Put(0, kUserStreamRegionMagic);
    Put(4, kUserStreamRegionVersion);
    Put(8, 0x4B530002);
    Put(12, offset);
    Put(offset, static_cast<uint32_t>(sequence));
    Put(offset + 4, static_cast<uint32_t>(data.size()));
    std::memcpy(bytes.data() + offset + 8, data.data(), data.size());
  }
  void Put(size_t at, uint32_t value) { std::memcpy(bytes.data() + at, &value, 4); }
  std::optional<UserStream> Read() const { return ReadUserStream(bytes.data(), bytes.size()); }
};

TEST(UserStreamRegionTest, ConsistentRegionYieldsItsStream) {
  const RegionImage image(16, 4, {1, 2, 3, 4, 5});
  const auto stream = image.Read();
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->stream_type, 0x4B530002u);
  EXPECT_EQ(stream->data, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  // A gap between header and block is allowed, and a stream without data still counts as a stream.
  EXPECT_TRUE(RegionImage(64, 0, {}).Read());
}

TEST(UserStreamRegionTest, MalformedOrChangingRegionsYieldNothing) {
  struct Case {
    const char* what;
    RegionImage image;
  } cases[] = {
      {"odd sequence: the writer never finishes", RegionImage(16, 5, {1})},
      {"offset inside the header", RegionImage(12, 0, {1}, 8)},
      {"offset not a multiple of 4", RegionImage(18, 0, {1})},
  };
  for (Case& c : cases) EXPECT_FALSE(c.image.Read()) << c.what;

  // From here each image differs from a plain one at offset 16 in a single field, so that field
  // alone explains the refusal.
  RegionImage bad_magic(16, 0, {1});
  bad_magic.Put(0, 0x52545356);
  EXPECT_FALSE(bad_magic.Read());
  RegionImage bad_version(16, 0, {1});
  bad_version.Put(4, 2);
  EXPECT_FALSE(bad_version.Read());
  RegionImage oversized(16, 0, {1});
  // Byte 20 is the size field of the block at 16. In 32 bits 16 + 8 + 0xFFFFFFF0 would wrap to 8
  // and seem to fit the 25-byte image.
  oversized.Put(20, 0xFFFFFFF0);  // 64-bit sums: no wrap-around.
  EXPECT_FALSE(oversized.Read());
  RegionImage far_offset(16, 0, {1});
  // This offset is a multiple of 4, so the alignment rule does not refuse it; the range check has
  // to.
  far_offset.Put(12, 0xFFFFFFFC);
  EXPECT_FALSE(far_offset.Read());
  // One byte short of the 16-byte header. The temporary image lives until the call returns.
  EXPECT_FALSE(ReadUserStream(RegionImage(16, 0, {}).bytes.data(), 15));
}

TEST(UserStreamRegionTest, ArgumentIsHandleCommaSize) {
  const auto parsed = ParseUserStreamRegionArgument("1234,4096");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->handle_value, 1234u);
  EXPECT_EQ(parsed->size, 4096u);
  // 4294967296 is 2^32, one more than a 32-bit field can hold.
  for (const char* bad : {"1234", ",4096", "1234,", "12a,4", "1,2,3", "-1,4", "4294967296,1"}) {
    EXPECT_FALSE(ParseUserStreamRegionArgument(bad)) << bad;
  }
}

HANDLE Value(const base::win::ScopedHandle& handle) { return handle.Get(); }

// Windows handles have 32 significant bits, so the narrowing loses nothing in a 64-bit process.
UserStreamRegionArgument ArgumentFor(HANDLE handle, uint32_t size) {
  return {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle)), size};
}

TEST(UserStreamRegionTest, OnlyReadOnlyDataSectionsAreMapped) {
  // Everyone may only read and query the section, so a read-only handle
  // cannot be turned into a writable one.
  base::win::ScopedSecurityDescriptor descriptor;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:P(A;;0x0005;;;WD)", SDDL_REVISION_1, descriptor.Receive(), nullptr));
  SECURITY_ATTRIBUTES attributes = {sizeof(attributes), descriptor.Get(), FALSE};
  // The creator's handle gets full access whatever the descriptor says, which is why it can fill
  // the section below.
  base::win::ScopedHandle section(
      ::CreateFileMappingW(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0, 4096, nullptr));
  descriptor.Close();
  ASSERT_TRUE(section.is_valid());
  const RegionImage image(16, 2, {9, 8, 7});
  {
    const base::win::ScopedMappedView view(
        ::MapViewOfFile(section.Get(), FILE_MAP_WRITE, 0, 0, 4096));
    ASSERT_TRUE(view.is_valid());
    std::memcpy(view.Get(), image.bytes.data(), image.bytes.size());
  }

  HANDLE read_only_raw = nullptr;
  // The options are 0, so the duplicate gets just the read access asked for and not that of the
  // source handle.
  ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), section.Get(), ::GetCurrentProcess(),
                                &read_only_raw, FILE_MAP_READ, FALSE, 0));
  base::win::ScopedHandle read_only(read_only_raw);

  // The writable handle is refused in every case.
  EXPECT_FALSE(UserStreamRegion::Map(ArgumentFor(Value(section), 4096)));
  // An open handle, but to an object that is not a section.
  base::win::ScopedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  EXPECT_FALSE(UserStreamRegion::Map(ArgumentFor(Value(event), 4096)));
  EXPECT_FALSE(UserStreamRegion::Map(ArgumentFor(Value(read_only), 0)));
  EXPECT_FALSE(UserStreamRegion::Map(ArgumentFor(reinterpret_cast<HANDLE>(0x7FF0), 4096)));

  // The same handle was refused above with size 0, so here the size makes the difference.
  auto region = UserStreamRegion::Map(ArgumentFor(Value(read_only), 4096));
  ASSERT_TRUE(region) << "a read-only data section must be accepted";
  const auto stream = region->Read();
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->data, (std::vector<uint8_t>{9, 8, 7}));
}

}  // namespace
}  // namespace kestrel

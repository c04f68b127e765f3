// The image reader over hand-built files: which files it refuses, and which
// name it gives an address.
#include "kestrel/snapshot/stack_walk/pe_image.h"

#include <cstring>
#include <functional>

#include <zlib.h>

#include "gtest/gtest.h"
#include "kestrel/snapshot/stack_walk/test/pe_image_builder.h"

namespace kestrel {
namespace {

using test::PeImageBuilder;

std::unique_ptr<PeImage> Read(const std::string& file) {
  return PeImage::Read(std::make_unique<ImageBytes>(file));
}

void Put32(std::string* file, size_t at, uint32_t value) { memcpy(&(*file)[at], &value, 4); }

TEST(PeImageTest, RefusesWhatIsNotA64BitImage) {
  struct Case {
    const char* name;
    std::function<void(std::string*)> damage;
  };
  const Case cases[] = {
      {"empty", [](std::string* f) { f->clear(); }},
      {"no MZ", [](std::string* f) { (*f)[0] = 'X'; }},
      {"PE header beyond the file", [](std::string* f) { Put32(f, 0x3C, 0xFFFFFFF0); }},
      {"no PE signature", [](std::string* f) { (*f)[0x81] = 'X'; }},
      {"32-bit machine", [](std::string* f) { Put32(f, 0x84, 0x014C); }},
      {"32-bit optional header", [](std::string* f) { (*f)[0x98] = 0x0B, (*f)[0x99] = 0x01; }},
      {"section headers beyond the file",
       [](std::string* f) { (*f)[0x86] = '\xFF', (*f)[0x87] = '\xFF'; }},
      {"cut inside the section headers", [](std::string* f) { f->resize(0x1F0); }},
  };
  ASSERT_TRUE(Read(PeImageBuilder().Build()));
  for (const Case& c : cases) {
    std::string file = PeImageBuilder().Build();
    c.damage(&file);
    EXPECT_FALSE(Read(file)) << c.name;
  }
}

TEST(PeImageTest, SectionsAndFunctionEntriesStayInsideTheImage) {
  PeImageBuilder builder;
  builder.Function(0x1000, 0x1010, 0x4000);
  builder.Function(0x1008, 0x1020, 0x4000);  // overlaps the one before
  builder.Function(0x1100, 0x9000, 0x4000);  // ends outside the image
  builder.Function(0x1200, 0x1210, 0x4000);
  std::string file = builder.Build();
  // .pdata claims more raw data than the file has: the rest reads as zero.
  file.resize(PeImageBuilder::kPdata + 0x100);
  std::unique_ptr<PeImage> image = Read(file);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->SizeOfImage(), PeImageBuilder::kSizeOfImage);
  EXPECT_EQ(image->TimeDateStamp(), PeImageBuilder::kTimeDateStamp);
  EXPECT_TRUE(image->FindRuntimeFunction(0x100F));
  EXPECT_FALSE(image->FindRuntimeFunction(0x1018));
  EXPECT_FALSE(image->FindRuntimeFunction(0x1100));
  ASSERT_TRUE(image->FindRuntimeFunction(0x1205));
  EXPECT_EQ(image->FindRuntimeFunction(0x1205)->begin, 0x1200u);
  uint8_t bytes[8] = {1};
  EXPECT_TRUE(image->ReadRva(PeImageBuilder::kPdata + 0xFF8, 8, bytes));
  EXPECT_EQ(bytes[0], 0);
  EXPECT_FALSE(image->ReadRva(PeImageBuilder::kSizeOfImage - 4, 8, bytes));
  EXPECT_TRUE(image->IsExecutable(0x1000));
  EXPECT_FALSE(image->IsExecutable(PeImageBuilder::kRdata));
}

TEST(PeImageTest, NamesFromExportsAndCoffSymbols) {
  PeImageBuilder builder;
  builder.Export("Exported", 0x1000);
  builder.CoffSymbol("_ZN12_GLOBAL__N_15CrashEv", 0x1100);
  builder.CoffSymbol("Exported_alias", 0x1000);
  builder.Export("Forwarded", PeImageBuilder::kRdata + 0x1100);  // inside the export directory
  builder.Function(0x1100, 0x1140, 0x4000);
  builder.Function(0x1200, 0x1240, 0x4000);  // a function without a name
  std::unique_ptr<PeImage> image = Read(builder.Build());
  ASSERT_TRUE(image);
  struct Case {
    uint32_t rva;
    const char* name;  // nullptr: none
  };
  const Case cases[] = {
      {0x0FFF, nullptr},    {0x1000, "Exported"},
      {0x10FF, "Exported"}, {0x1120, "(anonymous namespace)::Crash()"},
      {0x1150, nullptr},  // a leaf after a named function is not that function
      {0x1220, nullptr},    {PeImageBuilder::kRdata + 0x1100, nullptr},
  };
  for (const Case& c : cases) {
    const PeImage::Symbol* symbol = image->FindSymbol(c.rva);
    EXPECT_EQ(symbol ? symbol->name : "(none)", c.name ? c.name : "(none)") << std::hex << c.rva;
  }
}

// Counts and sizes that lie about the file give no names, and no allocation
// in proportion to the lie.
TEST(PeImageTest, LyingSymbolTablesGiveNoNames) {
  PeImageBuilder builder;
  builder.CoffSymbol("Named", 0x1000);
  const std::string good = builder.Build();
  uint32_t table;
  memcpy(&table, &good[0x84 + 8], 4);
  const std::function<void(std::string*)> lies[] = {
      [](std::string* f) { Put32(f, 0x84 + 12, 0x3FFFFF); },
      [table](std::string* f) { Put32(f, table + 18, 0xFFFFFFF0); },
      [](std::string* f) { Put32(f, 0x84 + 8, 0xFFFFFF00); },
  };
  for (const auto& lie : lies) {
    std::string file = good;
    lie(&file);
    std::unique_ptr<PeImage> image = Read(file);
    ASSERT_TRUE(image);
    EXPECT_FALSE(image->FindSymbol(0x1000));
  }
  ASSERT_TRUE(Read(good)->FindSymbol(0x1000));
}

// Names cost memory in proportion to what they say, so what they say must be
// bounded by the file: one name is cut at the length an export name is, and
// names that all lead to one long string stop once they add up to more than
// the file could hold.
TEST(PeImageTest, NamesStayWithinWhatTheFileHolds) {
  PeImageBuilder builder;
  builder.CoffSymbol(std::string(3000, 'L'), 0x1000);
  constexpr uint32_t kSharing = 400;
  for (uint32_t i = 1; i <= kSharing; ++i) builder.CoffSymbol("s", 0x1000 + 8 * i);
  std::string file = builder.Build();
  std::unique_ptr<PeImage> image = Read(file);
  ASSERT_TRUE(image);
  ASSERT_TRUE(image->FindSymbol(0x1000));
  EXPECT_EQ(image->FindSymbol(0x1000)->name.size(), 1024u);
  ASSERT_TRUE(image->FindSymbol(0x1000 + 8 * kSharing));
  EXPECT_EQ(image->FindSymbol(0x1000 + 8 * kSharing)->name, "s");

  // Every symbol's name at the long one's offset (the first in the string table).
  uint32_t table;
  memcpy(&table, &file[0x84 + 8], 4);
  for (uint32_t i = 1; i <= kSharing; ++i) Put32(&file, table + 18 * i + 4, 4);
  image = Read(file);
  ASSERT_TRUE(image);
  const PeImage::Symbol* last = image->FindSymbol(0x1000 + 8 * kSharing);
  ASSERT_TRUE(last);
  EXPECT_LT(last->rva, 0x1000 + 8 * kSharing);
  // About twice the file's size of names is read.
  EXPECT_GT((last->rva - 0x1000) / 8 * 1024, 2 * file.size());
  EXPECT_LT((last->rva - 0x1000) / 8 * 1024, 2 * file.size() + 128 * 1024);
}

uint32_t Crc32(const std::string& bytes) {
  return static_cast<uint32_t>(
      ::crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

// A stripped image names its functions from the separate debug file its
// debug link names, and from no other file.
TEST(PeImageTest, StrippedImageTakesNamesFromItsDebugFile) {
  PeImageBuilder unstripped;
  unstripped.Export("Exported", 0x1000);
  unstripped.CoffSymbol("Inner", 0x1100);
  const std::string debug_file = unstripped.Build();
  struct Case {
    const char* name;
    std::function<void(std::string*)> change;  // of the candidate debug file
    const char* expected;                      // at 0x1100
  };
  const Case cases[] = {
      {"the matching file", [](std::string*) {}, "Inner"},
      {"another build's file", [](std::string* f) { (*f)[0x1100] = 1; }, "Exported"},
      {"no file", [](std::string* f) { f->clear(); }, "Exported"},
  };
  for (const Case& c : cases) {
    PeImageBuilder stripped;
    stripped.Export("Exported", 0x1000);
    stripped.DebugLinkSection(PeImageBuilder::DebugLinkContents("x.exe.debug", Crc32(debug_file)));
    std::unique_ptr<PeImage> image = Read(stripped.Build());
    ASSERT_TRUE(image) << c.name;
    ASSERT_TRUE(image->GnuDebugLink()) << c.name;
    EXPECT_EQ(image->GnuDebugLink()->file_name, "x.exe.debug");
    std::string candidate = debug_file;
    c.change(&candidate);
    int opened = 0;
    image->SetDebugFileCandidates([&] {
      ++opened;
      std::vector<std::unique_ptr<ImageFile>> files;
      // A file that is no image comes first: the one that matches is taken.
      files.push_back(std::make_unique<ImageBytes>("not an image"));
      if (!candidate.empty()) files.push_back(std::make_unique<ImageBytes>(candidate));
      return files;
    });
    const PeImage::Symbol* symbol = image->FindSymbol(0x1100);
    EXPECT_EQ(symbol ? symbol->name : "(none)", c.expected) << c.name;
    image->FindSymbol(0x1000);
    EXPECT_EQ(opened, 1) << c.name;
  }

  // An image with symbols of its own never opens a debug file.
  PeImageBuilder own;
  own.CoffSymbol("Own", 0x1100);
  own.DebugLinkSection(PeImageBuilder::DebugLinkContents("x.exe.debug", Crc32(debug_file)));
  std::unique_ptr<PeImage> image = Read(own.Build());
  ASSERT_TRUE(image);
  image->SetDebugFileCandidates([]() -> std::vector<std::unique_ptr<ImageFile>> {
    ADD_FAILURE() << "opened a debug file";
    return {};
  });
  ASSERT_TRUE(image->FindSymbol(0x1100));
  EXPECT_EQ(image->FindSymbol(0x1100)->name, "Own");
}

TEST(PeImageTest, DebugLinksThatLeadAwayOrRunOffAreRefused) {
  const std::string refused[] = {
      PeImageBuilder::DebugLinkContents("../x.debug", 1),
      PeImageBuilder::DebugLinkContents("sub\\x.debug", 1),
      PeImageBuilder::DebugLinkContents("C:x.debug", 1),
      PeImageBuilder::DebugLinkContents("..", 1),
      PeImageBuilder::DebugLinkContents("", 1),
      std::string("x.debug\0", 8),  // no room for the CRC
      std::string(300, 'x'),        // no end to the name
  };
  for (const std::string& contents : refused) {
    PeImageBuilder builder;
    builder.DebugLinkSection(contents);
    std::unique_ptr<PeImage> image = Read(builder.Build());
    ASSERT_TRUE(image);
    EXPECT_FALSE(image->GnuDebugLink()) << contents;
  }
}

}  // namespace
}  // namespace kestrel

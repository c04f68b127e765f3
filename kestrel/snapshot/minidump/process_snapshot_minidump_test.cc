// The reader over hand-built files: what it takes from valid records and the
// error each kind of malformed file gives.
#include "kestrel/snapshot/minidump/process_snapshot_minidump.h"

#include <cstring>
#include <functional>
#include <string>

#include "gtest/gtest.h"
#include "kestrel/snapshot/test/log_capture.h"
#include "kestrel/util/file/file_reader.h"

namespace kestrel {
namespace {

// Lays records out after a 32-byte header and appends the directory last.
class DumpBuilder {
 public:
  // Pads before the record, not after it, so records start on a 4-byte boundary while the body
  // keeps its exact length. The result is a file offset: with 5 bytes in the body, three are added
  // and the record gets 32 + 8 = 40.
  uint32_t Append(const void* data, size_t size) {
    while (body_.size() % 4) body_.push_back('\0');
    // Must be taken after the padding and before the append, or it would not point at the record's
    // first byte. The 32 is the header, which Build puts in front of the body.
    uint32_t rva = static_cast<uint32_t>(32 + body_.size());
    body_.append(static_cast<const char*>(data), size);
    return rva;
  }
  // Copies the object's raw memory, so T has to be a plain record whose layout in memory is its
  // layout in the file.
  template <typename T>
  uint32_t AppendValue(const T& value) {
    return Append(&value, sizeof(value));
  }
  // Writes a byte count, the text and a two-byte terminator that the count leaves out.
  // `length_adjust` alters the count alone: u"SP1" with -1 records 5 while all 6 bytes are still
  // written.
  uint32_t AppendUTF16(const std::u16string& text, int32_t length_adjust = 0) {
    uint32_t length = static_cast<uint32_t>(text.size() * 2 + length_adjust);
    uint32_t rva = AppendValue(length);
    // The length just written is four bytes at an aligned offset, so the text follows it directly,
    // as the string format requires.
    body_.append(reinterpret_cast<const char*>(text.data()), text.size() * 2);
    body_.append(2, '\0');
    return rva;
  }
  // Same shape as AppendUTF16, with a single NUL that the recorded length does not include.
  uint32_t AppendUTF8(const std::string& text) {
    uint32_t length = static_cast<uint32_t>(text.size());
    uint32_t rva = AppendValue(length);
    body_.append(text);
    body_.push_back('\0');
    return rva;
  }
  // Adds a directory entry without writing or checking data, so tests can describe streams freely.
  // A location holds the size first and the offset second, the reverse of the parameters.
  void AddStream(uint32_t type, uint32_t rva, uint32_t size) {
    directory_.push_back({type, {size, rva}});
  }
  uint32_t AddStreamBytes(uint32_t type, const std::string& bytes) {
    uint32_t rva = Append(bytes.data(), bytes.size());
    AddStream(type, rva, static_cast<uint32_t>(bytes.size()));
    return rva;
  }
  template <typename T>
  uint32_t AddStreamValue(uint32_t type, const T& value) {
    return AddStreamBytes(type, std::string(reinterpret_cast<const char*>(&value), sizeof(value)));
  }

  MinidumpHeader& header() { return header_; }

  // Completes the header, then joins header, body and directory. The stream count and directory
  // offset are overwritten here, so a test's changes to them through header() would be lost,
  // whereas a changed Signature or Version stays.
  std::string Build() {
    while (body_.size() % 4) body_.push_back('\0');
    header_.NumberOfStreams = static_cast<uint32_t>(directory_.size());
    header_.StreamDirectoryRva = static_cast<uint32_t>(32 + body_.size());
    std::string file(reinterpret_cast<const char*>(&header_), sizeof(header_));
    file += body_;
    file.append(reinterpret_cast<const char*>(directory_.data()),
                directory_.size() * sizeof(MinidumpDirectory));
    return file;
  }

 private:
  // Signature and version start out valid, so a test damages just the field it is about. Build
  // fills in the stream count and directory offset.
  MinidumpHeader header_ = {kMinidumpSignature, kMinidumpVersion, 0, 0, 0, 1700000000, 0};
  std::string body_;
  std::vector<MinidumpDirectory> directory_;
};

template <typename T>
std::string AsBytes(const T& value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof(value));
}

// The smallest crash-info record the tests use as valid: version 1, with empty annotation and
// module-list locations. The client id bytes are 1 to 16, so a reader that mixes up their order
// shows in the UUID.
MinidumpKestrelInfo KestrelInfo() {
  MinidumpKestrelInfo info = {};
  info.version = 1;
  for (int i = 0; i < 16; ++i) info.client_id[i] = static_cast<uint8_t>(i + 1);
  return info;
}

// Gives the dump an AMD64 architecture, which the cases with a thread or exception context rely
// on. The service-pack string is empty but still a real record, appended first because the stream
// holds its offset.
void AddSystemInfo(DumpBuilder* dump) {
  MinidumpSystemInfo info = {};
  info.ProcessorArchitecture = kMinidumpCPUArchitectureAMD64;
  info.NumberOfProcessors = 2;
  info.PlatformId = kMinidumpOSWin32NT;
  info.MajorVersion = 10;
  info.CSDVersionRva = dump->AppendUTF16(u"");
  dump->AddStreamValue(kMinidumpStreamTypeSystemInfo, info);
}

// A module list of `count` modules named m0, m1, ... with the given CodeView record.
void AddModules(DumpBuilder* dump, int count, const std::string& codeview = {}) {
  // Names and CodeView records go into the body during the loop, since the module records need
  // their offsets. The list itself is written last, in one piece.
  std::vector<MinidumpModule> modules(count);
  for (int i = 0; i < count; ++i) {
    modules[i] = {};
    modules[i].BaseOfImage = 0x10000000u * (i + 1);
    // The index is added to a single character, so names are digits only for up to ten modules.
    modules[i].ModuleNameRva = dump->AppendUTF16(u"m" + std::u16string(1, u'0' + i));
    // Without a CodeView record the location stays zero, meaning the module has none.
    if (!codeview.empty()) {
      modules[i].CvRecord = {static_cast<uint32_t>(codeview.size()),
                             dump->Append(codeview.data(), codeview.size())};
    }
  }
  uint32_t n = count;
  // The count and the records are joined in one string, because separate Append calls could put
  // padding between them.
  std::string bytes = AsBytes(n);
  for (const MinidumpModule& m : modules) bytes += AsBytes(m);
  dump->AddStreamBytes(kMinidumpStreamTypeModuleList, bytes);
}

// The fixed part is 24 bytes, followed by `name_length` letters and `last`. RSDS(0, '\0') is
// therefore 25 bytes with an empty name, and a `last` other than NUL leaves the name unterminated.
std::string RSDS(size_t name_length, char last) {
  CodeViewRecordPDB70 record = {kCodeViewRecordPDB70Signature, {1, 2, 3}, 7};
  std::string bytes = AsBytes(record) + std::string(name_length, 'n');
  bytes.push_back(last);
  return bytes;
}

// A dictionary record with the given keys (values "v").
MinidumpLocationDescriptor AddDictionary(DumpBuilder* dump, const std::vector<std::string>& keys) {
  // Keys are written as given, without a check for repeats, so a caller can build a duplicate.
  // Each entry is two 4-byte string offsets, so one key gives a record of 4 + 8 = 12 bytes.
  std::string bytes = AsBytes(static_cast<uint32_t>(keys.size()));
  for (const std::string& key : keys) {
    // Braced initializers are evaluated left to right, so the key string lands in the body before
    // its value.
    MinidumpSimpleStringDictionaryEntry entry = {dump->AppendUTF8(key), dump->AppendUTF8("v")};
    bytes += AsBytes(entry);
  }
  return {static_cast<uint32_t>(bytes.size()), dump->Append(bytes.data(), bytes.size())};
}

struct ReadResult {
  bool ok;
  std::string log;
};

// The capture has to exist before Initialize runs, so that its messages are caught. The file
// reader dies on return, yet the snapshot stays usable because it has read everything by then.
ReadResult Read(const std::string& file, ProcessSnapshotMinidump* snapshot) {
  test::LogCapture log;
  StringFileReader reader(file);
  bool ok = snapshot->Initialize(&reader);
  return {ok, log.Text()};
}

// `build` is a function, so a case's file is made when its turn comes. `error` is a fragment to
// look for in the log, not the whole message.
struct MalformedCase {
  const char* name;
  std::function<std::string()> build;
  const char* error;  // nullptr: the file reads
};

TEST(ProcessSnapshotMinidumpTest, MalformedFilesGiveTheirErrors) {
  const MalformedCase cases[] = {
      {"zero signature",
       [] {
         DumpBuilder dump;
         dump.header().Signature = 0;
         return dump.Build();
       },
       "minidump signature mismatch"},
      {"version with a high half",
       [] {
         DumpBuilder dump;
         // The low half, 0xA793, is the ordinary minidump version, so comparing just 16 bits would
         // accept this file.
         dump.header().Version = 0x0001A793;
         return dump.Build();
       },
       "minidump version mismatch"},
      {"two system info streams",
       [] {
         DumpBuilder dump;
         AddSystemInfo(&dump);
         AddSystemInfo(&dump);
         return dump.Build();
       },
       "duplicate streams for type 7"},
      {"unused directory entries are skipped",
       [] {
         DumpBuilder dump;
         AddSystemInfo(&dump);
         // Two entries of type 0 show that unused entries are exempt from the duplicate check as
         // well as from reading.
         dump.AddStream(0, 0, 0);
         dump.AddStream(0, 0, 0);
         return dump.Build();
       },
       nullptr},
      {"directory beyond the file",
       [] {
         DumpBuilder dump;
         AddSystemInfo(&dump);
         std::string file = dump.Build();
         // The directory is the last thing in the file and its one entry takes 12 bytes, so
         // cutting 6 leaves half an entry.
         file.resize(file.size() - 6);
         return file;
       },
       "outside the file"},
      {"thread list count larger than its size",
       [] {
         DumpBuilder dump;
         AddSystemInfo(&dump);
         uint32_t count = 3;
         dump.AddStreamBytes(kMinidumpStreamTypeThreadList,
                             AsBytes(count) + std::string(2 * sizeof(MinidumpThread), '\0'));
         return dump.Build();
       },
       "thread_list size mismatch"},
      {"memory list count larger than its size",
       [] {
         DumpBuilder dump;
         // At 16 bytes a descriptor this count comes to 2^32, which is 0 in 32-bit arithmetic. The
         // 4-byte stream would then seem to match, so the size has to be computed in a wider type.
         uint32_t count = 0x10000000;
         dump.AddStreamBytes(kMinidumpStreamTypeMemoryList, AsBytes(count));
         return dump.Build();
       },
       "memory_list size mismatch"},
      {"memory range beyond the file",
       [] {
         DumpBuilder dump;
         uint32_t count = 1;
         // The list itself is well formed and the offset, 32, lies in the file; it is the size of
         // the memory it points to that runs past the end.
         MinidumpMemoryDescriptor descriptor = {0x1000, {0x7FFFFFFF, 32}};
         dump.AddStreamBytes(kMinidumpStreamTypeMemoryList, AsBytes(count) + AsBytes(descriptor));
         return dump.Build();
       },
       "outside the file"},
      {"oversized module count",
       [] {
         DumpBuilder dump;
         dump.AddStreamValue(kMinidumpStreamTypeKestrelInfo, KestrelInfo());
         // A module record is 108 bytes, and 108 times 0x40000000 is a multiple of 2^32. A 32-bit
         // product would be 0 and fit this stream, which holds just the count.
         uint32_t count = 0x40000000;
         dump.AddStreamBytes(kMinidumpStreamTypeModuleList, AsBytes(count));
         return dump.Build();
       },
       "module_list size mismatch"},
      {"memory64 list count larger than its size",
       [] {
         DumpBuilder dump;
         // This many 16-byte descriptors come to 2^64 + 16, which wraps to 16 even in 64 bits,
         // while the stream ends right after its header.
         MinidumpMemory64ListHeader header = {0x1000000000000001ull, 0};
         dump.AddStreamValue(kMinidumpStreamTypeMemory64List, header);
         return dump.Build();
       },
       "memory64_list size mismatch"},
      {"memory64 ranges running past the file",
       [] {
         DumpBuilder dump;
         std::string data(64, 'm');
         uint32_t base = dump.Append(data.data(), data.size());
         // Each range fits, the second one after the first does not.
         MinidumpMemory64ListHeader header = {2, base};
         // The data starts at offset 32, and adding this size gives 2^64 + 16, or 16 after
         // wrapping. A running offset that wrapped would put the second range at 16 to 48, inside
         // the file, so the sum itself has to be checked.
         MinidumpMemoryDescriptor64 first = {0x1000, 0xFFFFFFFFFFFFFFF0ull};
         MinidumpMemoryDescriptor64 second = {0x2000, 0x20};
         dump.AddStreamBytes(kMinidumpStreamTypeMemory64List,
                             AsBytes(header) + AsBytes(first) + AsBytes(second));
         return dump.Build();
       },
       "outside the file"},
      {"RSDS record of 24 bytes",
       [] {
         DumpBuilder dump;
         dump.AddStreamValue(kMinidumpStreamTypeKestrelInfo, KestrelInfo());
         // Keeps the whole fixed part but leaves no room for even an empty name's NUL; 25 bytes is
         // the least that reads.
         AddModules(&dump, 1, RSDS(0, 'x').substr(0, 24));
         return dump.Build();
       },
       "CodeView record in module marked as PDB70 but too small"},
      {"RSDS record without its NUL",
       [] {
         DumpBuilder dump;
         dump.AddStreamValue(kMinidumpStreamTypeKestrelInfo, KestrelInfo());
         AddModules(&dump, 1, RSDS(3, 'x'));
         return dump.Build();
       },
       "CodeView record marked as PDB70 missing NUL-terminator in pdb_name"},
      {"CodeView record of 3 bytes",
       [] {
         DumpBuilder dump;
         dump.AddStreamValue(kMinidumpStreamTypeKestrelInfo, KestrelInfo());
         AddModules(&dump, 1, "RSD");
         return dump.Build();
       },
       "CodeView record in module too small to contain signature"},
      {"unknown CodeView signature",
       [] {
         DumpBuilder dump;
         dump.AddStreamValue(kMinidumpStreamTypeKestrelInfo, KestrelInfo());
         AddModules(&dump, 1, "NB10xxxxxxxx");
         return dump.Build();
       },
       "Bad CodeView signature in module"},
      {"odd UTF-16 string length",
       [] {
         DumpBuilder dump;
         MinidumpSystemInfo info = {};
         info.ProcessorArchitecture = kMinidumpCPUArchitectureAMD64;
         // Records 5 bytes for a 6-byte text, which would end in the middle of a UTF-16 unit.
         info.CSDVersionRva = dump.AppendUTF16(u"SP1", -1);
         dump.AddStreamValue(kMinidumpStreamTypeSystemInfo, info);
         return dump.Build();
       },
       "not a whole number of UTF-16 units"},
      {"short crash-info stream",
       [] {
         DumpBuilder dump;
         // One byte under 52, the shortest record that CrashInfoTailFields expects to read.
         dump.AddStreamBytes(kMinidumpStreamTypeKestrelInfo, AsBytes(KestrelInfo()).substr(0, 51));
         return dump.Build();
       },
       "kestrel_info size mismatch"},
      {"crash-info version 2",
       [] {
         DumpBuilder dump;
         MinidumpKestrelInfo info = KestrelInfo();
         info.version = 2;
         dump.AddStreamValue(kMinidumpStreamTypeKestrelInfo, info);
         return dump.Build();
       },
       "kestrel_info version mismatch"},
      {"duplicate dictionary key",
       [] {
         DumpBuilder dump;
         MinidumpKestrelInfo info = KestrelInfo();
         info.simple_annotations = AddDictionary(&dump, {"a", "a"});
         dump.AddStreamValue(kMinidumpStreamTypeKestrelInfo, info);
         return dump.Build();
       },
       "duplicate key a"},
      {"dictionary count larger than its size",
       [] {
         DumpBuilder dump;
         MinidumpKestrelInfo info = KestrelInfo();
         info.simple_annotations = AddDictionary(&dump, {"a"});
         // Takes the size from 12 to 4, so the count still says one entry but the record has no
         // room for it. The entry's bytes remain in the file, so the size alone must decide.
         info.simple_annotations.DataSize -= 8;
         dump.AddStreamValue(kMinidumpStreamTypeKestrelInfo, info);
         return dump.Build();
       },
       "simple_string_dictionary size mismatch"},
      {"string longer than the file",
       [] {
         DumpBuilder dump;
         MinidumpKestrelInfo info = KestrelInfo();
         // Used as a bare length with no text behind it. The string would start at offset 36, and
         // 36 + 0xFFFFFFF0 is 20 in 32 bits, so a wrapping end offset would look valid.
         uint32_t huge = 0xFFFFFFF0;
         MinidumpSimpleStringDictionaryEntry entry = {dump.AppendValue(huge), dump.AppendUTF8("v")};
         std::string bytes = AsBytes(uint32_t{1}) + AsBytes(entry);
         // 12 is the 4-byte count plus one 8-byte entry, so the dictionary's own size is right and
         // reading gets as far as the key.
         info.simple_annotations = {12, dump.Append(bytes.data(), bytes.size())};
         dump.AddStreamValue(kMinidumpStreamTypeKestrelInfo, info);
         return dump.Build();
       },
       "outside the file"},
      {"misc info of an unknown size",
       [] {
         DumpBuilder dump;
         dump.AddStreamBytes(kMinidumpStreamTypeMiscInfo, std::string(100, '\0'));
         return dump.Build();
       },
       "misc_info size mismatch"},
      {"duplicate module link index",
       [] {
         DumpBuilder dump;
         MinidumpKestrelInfo info = KestrelInfo();
         std::string links = AsBytes(uint32_t{2});
         // Both links name module 0, which does exist in the one-module list, so the repeat is
         // what is wrong with the index.
         for (int i = 0; i < 2; ++i) links += AsBytes(MinidumpModuleKestrelInfoLink{0, {0, 0}});
         info.module_list = {static_cast<uint32_t>(links.size()),
                             dump.Append(links.data(), links.size())};
         dump.AddStreamValue(kMinidumpStreamTypeKestrelInfo, info);
         AddModules(&dump, 1);
         return dump.Build();
       },
       "duplicate module_kestrel_info_list minidump_module_list_index 0"},
      {"thread context too small",
       [] {
         DumpBuilder dump;
         AddSystemInfo(&dump);
         MinidumpThread thread = {};
         // The system info stream makes this an AMD64 dump, so the 100 bytes are measured against
         // that context. The temporary string lives until the end of the statement, long enough
         // for Append to copy it.
         thread.ThreadContext = {100, dump.Append(std::string(100, '\0').data(), 100)};
         dump.AddStreamBytes(kMinidumpStreamTypeThreadList, AsBytes(uint32_t{1}) + AsBytes(thread));
         return dump.Build();
       },
       "x86_64 context size mismatch"},
  };
  // Each case gets a snapshot of its own, so nothing read from one file can carry over to the
  // next.
  for (const MalformedCase& c : cases) {
    ProcessSnapshotMinidump snapshot;
    ReadResult result = Read(c.build(), &snapshot);
    EXPECT_EQ(result.ok, c.error == nullptr) << c.name << "\n" << result.log;
    if (c.error) {
      EXPECT_NE(result.log.find(c.error), std::string::npos) << c.name << "\n" << result.log;
    }
  }
}

TEST(ProcessSnapshotMinidumpTest, CrashInfoTailFields) {
  // 52 bytes stop before both tail fields, 56 include `reserved`, and 64 include `address_mask`
  // too. At 56 the expected values are therefore 5 and 0.
  for (size_t size : {52u, 56u, 64u}) {
    DumpBuilder dump;
    MinidumpKestrelInfo info = KestrelInfo();
    info.reserved = 5;
    info.address_mask = 0xFF00;
    dump.AddStreamBytes(kMinidumpStreamTypeKestrelInfo, AsBytes(info).substr(0, size));
    ProcessSnapshotMinidump snapshot;
    ReadResult result = Read(dump.Build(), &snapshot);
    ASSERT_TRUE(result.ok) << result.log;
    EXPECT_EQ(snapshot.KestrelInfoReserved(), size >= 56 ? 5u : 0u) << size;
    EXPECT_EQ(snapshot.KestrelInfoAddressMask(), size >= 64 ? 0xFF00u : 0u) << size;
    UUID client;
    snapshot.ClientID(&client);
    // The first four id bytes are 1, 2, 3, 4, which read as a little-endian number give
    // 0x04030201.
    EXPECT_EQ(client.data_1, 0x04030201u);
  }
}

TEST(ProcessSnapshotMinidumpTest, ModuleLinksCodeViewAndStreams) {
  DumpBuilder dump;
  AddSystemInfo(&dump);
  MinidumpKestrelInfo info = KestrelInfo();
  // Links for modules 0 and 2; module 1 has no annotations.
  std::string links = AsBytes(uint32_t{2});
  for (uint32_t index : {0u, 2u}) {
    // The dictionary is the third member, and its key carries the module index so that annotations
    // attached to the wrong module would show.
    MinidumpModuleKestrelInfo module = {
        1, {}, AddDictionary(&dump, {"m" + std::to_string(index)}), {}};
    // 28 is the module record's size: a 4-byte version and three 8-byte locations.
    links += AsBytes(MinidumpModuleKestrelInfoLink{index, {28, dump.AppendValue(module)}});
  }
  info.module_list = {static_cast<uint32_t>(links.size()), dump.Append(links.data(), links.size())};
  dump.AddStreamValue(kMinidumpStreamTypeKestrelInfo, info);
  AddModules(&dump, 3, RSDS(0, '\0'));
  dump.AddStreamBytes(0x4B6B0002, "stability");
  // This stream and the 0xFFF0 one are valid entries that must not appear among the custom
  // streams; the test expects just 0x4B6B0002 back.
  dump.AddStreamBytes(0x4B530002, "own");
  dump.AddStreamBytes(0xFFF0, "wine");

  MinidumpMiscInfo misc = {};
  misc.SizeOfInfo = 1364;
  misc.ProcessId = 77;
  const std::u16string build = u"10.0.18362.1350; a machine";
  // Copies no terminator; the string still ends because `misc` was zeroed. The version is expected
  // to stop before the semicolon, as "10.0.18362.1350".
  memcpy(misc.BuildString, build.data(), build.size() * 2);
  dump.AddStreamValue(kMinidumpStreamTypeMiscInfo, misc);

  MinidumpExceptionStream exception = {};
  exception.ExceptionRecord.ExceptionCode = 0xC0000005;
  // Claims more parameters than the 15 the record has room for. The read should succeed with
  // Codes() limited to 15 rather than run past the array.
  exception.ExceptionRecord.NumberParameters = 20;
  for (int i = 0; i < 15; ++i) exception.ExceptionRecord.ExceptionInformation[i] = i;
  MinidumpContextAMD64 context = {};
  context.context_flags = kMinidumpContextAMD64All;
  context.rip = 0x1234;
  exception.ThreadContext = {sizeof(context), dump.AppendValue(context)};
  dump.AddStreamValue(kMinidumpStreamTypeException, exception);

  ProcessSnapshotMinidump snapshot;
  ReadResult result = Read(dump.Build(), &snapshot);
  ASSERT_TRUE(result.ok) << result.log;

  std::vector<const ModuleSnapshot*> modules = snapshot.Modules();
  ASSERT_EQ(modules.size(), 3u);
  EXPECT_EQ(modules[0]->AnnotationsSimpleMap(), (std::map<std::string, std::string>{{"m0", "v"}}));
  EXPECT_TRUE(modules[1]->AnnotationsSimpleMap().empty());
  EXPECT_EQ(modules[2]->AnnotationsSimpleMap(), (std::map<std::string, std::string>{{"m2", "v"}}));
  EXPECT_EQ(modules[1]->Name(), "m1");
  // A 25-byte RSDS record: identity and age, an empty name.
  UUID uuid;
  uint32_t age;
  modules[0]->UUIDAndAge(&uuid, &age);
  EXPECT_EQ(age, 7u);
  // The record's first bytes are 1, 2, 3 and a zero, so the little-endian value is 0x00030201.
  EXPECT_EQ(uuid.data_1, 0x030201u);
  EXPECT_EQ(modules[0]->DebugFileName(), "");

  ASSERT_EQ(snapshot.CustomStreams().size(), 1u);
  EXPECT_EQ(snapshot.CustomStreams()[0].stream_type, 0x4B6B0002u);
  EXPECT_EQ(
      std::string(snapshot.CustomStreams()[0].data.begin(), snapshot.CustomStreams()[0].data.end()),
      "stability");

  EXPECT_EQ(snapshot.ProcessID(), 77u);
  EXPECT_EQ(snapshot.System()->OSVersionFull(), "10.0.18362.1350");

  ASSERT_TRUE(snapshot.Exception());
  EXPECT_EQ(snapshot.Exception()->Codes().size(), 15u);
  EXPECT_EQ(snapshot.Exception()->Context()->InstructionPointer(), 0x1234u);
}

// A platform writer's dump: no crash-info stream, full memory in a
// Memory64List. Everything else reads; the absent record is reported.
TEST(ProcessSnapshotMinidumpTest, DumpOfAnotherWriterReads) {
  DumpBuilder dump;
  AddSystemInfo(&dump);
  AddModules(&dump, 2);
  // 19 bytes, split below into ranges of 16 and 3.
  const std::string bytes = "0123456789abcdefXYZ";
  uint32_t base = dump.Append(bytes.data(), bytes.size());
  // Ranges in this list have no offsets of their own: their data lies back to back from `base`, so
  // the second starts at `base` + 16.
  MinidumpMemory64ListHeader header = {2, base};
  MinidumpMemoryDescriptor64 first = {0x7000, 16};
  MinidumpMemoryDescriptor64 second = {0x9000, 3};
  dump.AddStreamBytes(kMinidumpStreamTypeMemory64List,
                      AsBytes(header) + AsBytes(first) + AsBytes(second));

  ProcessSnapshotMinidump snapshot;
  ReadResult result = Read(dump.Build(), &snapshot);
  ASSERT_TRUE(result.ok) << result.log;
  EXPECT_FALSE(snapshot.HasKestrelInfo());
  ASSERT_EQ(snapshot.Modules().size(), 2u);
  EXPECT_EQ(snapshot.Modules()[1]->Name(), "m1");
  EXPECT_TRUE(snapshot.Modules()[0]->AnnotationsSimpleMap().empty());
  UUID client;
  snapshot.ClientID(&client);
  // With no crash-info record the client id is expected to equal a default-constructed UUID.
  EXPECT_EQ(client, UUID());

  struct Collect : MemorySnapshot::Delegate {
    bool MemorySnapshotDelegateRead(void* data, size_t size) override {
      // Replaces the text instead of adding to it, so one Collect can serve both reads below.
      text.assign(static_cast<const char*>(data), size);
      return true;
    }
    std::string text;
  };
  std::vector<const MemorySnapshot*> memory = snapshot.ExtraMemory();
  ASSERT_EQ(memory.size(), 2u);
  Collect collect;
  EXPECT_EQ(memory[0]->Address(), 0x7000u);
  ASSERT_TRUE(memory[0]->Read(&collect));
  EXPECT_EQ(collect.text, "0123456789abcdef");
  EXPECT_EQ(memory[1]->Address(), 0x9000u);
  ASSERT_TRUE(memory[1]->Read(&collect));
  // Comes out right only if the reader moved on by the first range's 16 bytes before reading the
  // second.
  EXPECT_EQ(collect.text, "XYZ");
}

}  // namespace
}  // namespace kestrel

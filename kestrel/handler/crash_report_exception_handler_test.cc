#include "kestrel/handler/crash_report_exception_handler.h"

#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <cstring>

#include "kestrel/snapshot/minidump/process_snapshot_minidump.h"
#include "testing/support/test_support.h"

namespace kestrel {
namespace {

// The short stream uses this type plus one, so both share the upper 24 bits by which the test
// filters the dump.
constexpr uint32_t kStreamType = 0x4B6B00F0;

class FixedSource final : public UserStreamDataSource {
 public:
  FixedSource(uint32_t type, std::string text) : type_(type), text_(std::move(text)) {}
  std::unique_ptr<MinidumpUserExtensionStreamDataSource> ProduceStreamData(
      const ProcessSnapshot*) override {
    return std::make_unique<BufferExtensionStreamDataSource>(
        type_, std::vector<uint8_t>(text_.begin(), text_.end()));
  }

 private:
  uint32_t type_;
  std::string text_;
};

// Claims more bytes than it hands over, as a stream read from a broken
// client structure might.
class ShortStream final : public MinidumpUserExtensionStreamDataSource {
 public:
  ShortStream() : MinidumpUserExtensionStreamDataSource(kStreamType + 1) {}
  size_t StreamDataSize() override { return 64; }
  // Passes on the delegate's success, so only comparing 5 bytes with the 64 claimed can expose the
  // stream.
  bool ReadStreamData(Delegate* delegate) override {
    return delegate->ExtensionStreamDataSourceRead("short", 5);
  }
};

class ShortSource final : public UserStreamDataSource {
 public:
  std::unique_ptr<MinidumpUserExtensionStreamDataSource> ProduceStreamData(
      const ProcessSnapshot*) override {
    return std::make_unique<ShortStream>();
  }
};

class NothingSource final : public UserStreamDataSource {
 public:
  std::unique_ptr<MinidumpUserExtensionStreamDataSource> ProduceStreamData(
      const ProcessSnapshot*) override {
    // The capture must skip this rather than use it.
    return nullptr;
  }
};

// A child just started may not have its loader data yet; a snapshot of it
// then fails.
bool WaitUntilLoaded(HANDLE process) {
  const DWORD pid = ::GetProcessId(process);
  // 200 attempts with 50 ms pauses give the child at least ten seconds before the wait fails.
  for (int attempt = 0; attempt < 200; ++attempt) {
    // A toolhelp snapshot does not change once taken, so each attempt needs a new one.
    base::win::ScopedHandle modules(::CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, pid));
    MODULEENTRY32W entry = {};
    // Module32FirstW fails when the size is not set.
    entry.dwSize = sizeof(entry);
    if (modules.is_valid() && ::Module32FirstW(modules.Get(), &entry)) {
      do {
        if (_wcsicmp(entry.szModule, L"kernel32.dll") == 0) return true;
      } while (::Module32NextW(modules.Get(), &entry));
    }
    ::Sleep(50);
  }
  return false;
}

TEST(CrashReportExceptionHandlerTest, BadOrDuplicateStreamsAreLeftOutAndTheReportCommitted) {
  testing_support::ScopedTempDir temp;
  auto database = CrashReportDatabase::Initialize(temp.path() / "db");
  ASSERT_TRUE(database);
  base::win::ScopedHandle child = testing_support::StartProcess(
      L"\"" + (testing_support::BinDir() / "kestrel_crash_client.exe").native() + L"\" - idle -");
  ASSERT_TRUE(child.is_valid());
  ASSERT_TRUE(WaitUntilLoaded(child.Get()));

  UserStreamDataSources sources;
  // The bad sources come first, so finding "first" in the dump also shows that they did not end
  // the loop.
  sources.push_back(std::make_unique<NothingSource>());
  sources.push_back(std::make_unique<ShortSource>());
  sources.push_back(std::make_unique<FixedSource>(kStreamType, "first"));
  sources.push_back(std::make_unique<FixedSource>(kStreamType, "second"));
  const std::map<std::string, std::string> annotations = {{"prod", "orvane"}};
  const std::vector<std::filesystem::path> attachments;
  std::vector<base::UUID> pending;
  // The handler keeps pointers to the annotations, attachments and sources, which are declared
  // before it and so outlive it.
  CrashReportExceptionHandler handler(
      database.get(), [&](const base::UUID& uuid) { pending.push_back(uuid); }, &annotations,
      &attachments, &sources);

  // No exception record: the dump is still written, and the code is not 0.
  EXPECT_EQ(handler.ExceptionHandlerServerException(child.Get(), 0, 0),
            kTerminationCodeSnapshotFailed);
  ::TerminateProcess(child.Get(), 0);

  std::vector<Report> reports;
  ASSERT_EQ(database->GetPendingReports(&reports), CrashReportDatabase::kNoError);
  ASSERT_EQ(reports.size(), 1u);
  // The callback ran exactly once, with the UUID of the committed report.
  EXPECT_EQ(pending, std::vector<base::UUID>{reports[0].uuid});

  FileReader file;
  ASSERT_TRUE(file.Open(reports[0].file_path));
  ProcessSnapshotMinidump dump;
  ASSERT_TRUE(dump.Initialize(&file));
  UUID report_id;
  dump.ReportID(&report_id);
  // Shows that the ID was put into the snapshot before the dump was written.
  EXPECT_EQ(report_id, reports[0].uuid);
  EXPECT_EQ(dump.AnnotationsSimpleMap(), annotations);
  std::vector<std::pair<uint32_t, std::string>> streams;
  for (const auto& stream : dump.CustomStreams()) {
    // Ignoring the low byte would also collect the short stream, had it got into the dump, and the
    // comparison below would then fail. Unrelated streams are passed over.
    if ((stream.stream_type & 0xFFFFFF00) == (kStreamType & 0xFFFFFF00)) {
      streams.emplace_back(stream.stream_type, std::string(stream.data.begin(), stream.data.end()));
    }
  }
  EXPECT_EQ(streams, (std::vector<std::pair<uint32_t, std::string>>{{kStreamType, "first"}}));
}

}  // namespace
}  // namespace kestrel

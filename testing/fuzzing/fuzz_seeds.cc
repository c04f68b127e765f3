// Writes seed inputs for the fuzz targets whose formats the product itself
// produces (settings records, packed requests, compiled policies), so that
// the seeds follow the code instead of being committed as bytes.
// Usage: fuzz_seeds OUT_DIR; writes OUT_DIR/<target>/<name>.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/metrics/histogram.h"
#include "base/metrics/persistent_histogram_allocator.h"
#include "components/lantern_asan/crash_handler/test/fake_process_bytes.h"
#include "kestrel/snapshot/stack_walk/test/call_chain.h"
#include "kestrel/util/initial_client_data.h"
#include "kestrel/util/registration_protocol.h"
#include "kestrel/util/report_metadata.h"
#include "kestrel/util/settings_record.h"
#include "sandbox/win/src/common/crosscall_params.h"
#include "sandbox/win/src/common/policy_compiler.h"
#include "testing/fuzzing/stack_walk_input.h"

namespace {

// Set once in main before the first seed function runs; Write puts each target's directory below
// it.
std::filesystem::path g_out;

void Write(const char* target, const char* name, std::string_view bytes) {
  const std::filesystem::path dir = g_out / target;
  std::filesystem::create_directories(dir);
  // Binary mode keeps line feed bytes as they are. A seed left from an earlier run is replaced.
  std::ofstream(dir / name, std::ios::binary).write(bytes.data(), bytes.size());
}

// Writes each unit low byte first, the order in which Utf16Units reads them back. No terminator is
// added, so callers that need one append it. Only the low 16 bits of a character are kept, which
// is enough for the ASCII texts used here.
std::string Utf16(std::wstring_view text) {
  std::string bytes;
  for (wchar_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>((c >> 8) & 0xFF));
  }
  return bytes;
}

void SettingsSeeds() {
  kestrel::SettingsRecord record;
  Write("settings_record", "fresh", kestrel::SerializeSettings(record));
  // The same record is reused, so the second seed differs from the fresh one just in the fields
  // set here.
  record.options = kestrel::kSettingsUploadsEnabled;
  record.last_upload_attempt_time = 1700000000;
  const uint8_t id[16] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 1, 2, 3, 4, 5, 6, 7, 8};
  record.client_id = base::UUID::FromBytes(id);
  Write("settings_record", "uploads_enabled", kestrel::SerializeSettings(record));
}

void RequestSeeds() {
  const std::wstring path = L"\\??\\C:\\Users\\child\\file.txt";
  const uint32_t access = 0x120089;
  const uint64_t address = 0x7FF612340000;
  uint8_t buffer[64] = {1, 2, 3};
  // Sizes are in bytes and leave out the string's terminator: the path has 27 characters, so 54
  // bytes where wchar_t has two.
  const sandbox::IpcInParam params[] = {
      {sandbox::kWideStringParam, path.data(), path.size() * sizeof(wchar_t)},
      {sandbox::kUint32Param, &access, sizeof(access)},
      {sandbox::kPointerParam, &address, sizeof(address)},
      {sandbox::kInOutParam, buffer, sizeof(buffer)},
  };
  // Each round packs a longer prefix of the parameters, from the string alone up to all four
  // kinds.
  for (size_t count = 1; count <= 4; ++count) {
    // Zeroed in every round, so nothing of the previous request remains behind the packed one. The
    // seed holds the whole channel, not just the used part.
    alignas(8) uint8_t channel[sandbox::kIpcChannelSize] = {};
    sandbox::PackedRequest packed;
    if (sandbox::PackRequest(channel, sizeof(channel), sandbox::IpcTag::kNtCreateFile, params,
                             count, &packed) != sandbox::kOk) {
      // A count that cannot be packed costs only its own seed.
      continue;
    }
    const std::string name = "request_" + std::to_string(count);
    Write("crosscall_params", name.c_str(),
          std::string_view(reinterpret_cast<const char*>(channel), sizeof(channel)));
  }
}

// The fuzzer's parameters, then the rebased copy of a compiled policy.
void PolicySeeds() {
  auto block = sandbox::PolicyBlock::Create();
  sandbox::RuleCompiler compiler(block.get());
  sandbox::RuleBuilder allow(sandbox::kAskBroker);
  allow.AddStringTest(sandbox::kWhen, 0, L"\\??\\C:\\Users\\*\\AppData\\*.log");
  allow.AddNumberTest(sandbox::kWhen, 1, 0x80000000, sandbox::kAnyBits);
  compiler.AddRule(sandbox::IpcTag::kNtCreateFile, std::move(allow));
  sandbox::RuleBuilder deny(sandbox::kReturnConst, 0xC0000022);
  deny.AddStringTest(sandbox::kUnless, 0, L"*\\Temp\\*");
  compiler.AddRule(sandbox::IpcTag::kNtCreateFile, std::move(deny));
  sandbox::RuleBuilder pipe(sandbox::kFakeSuccess);
  pipe.AddStringTest(sandbox::kWhen, 0, L"\\??\\pipe\\orvane*");
  compiler.AddRule(sandbox::IpcTag::kNtOpenFile, std::move(pipe));
  // Without a finished policy there is nothing to copy, so no seed is written.
  if (!compiler.Finish()) return;
  // The block is copied after Finish, and the seed takes the raw bytes of the rebased copy, not of
  // the block the compiler filled.
  auto copy = std::make_unique<sandbox::PolicyBlock>();
  sandbox::CopyPolicyBlockRebased(*block, copy.get());
  const std::string_view rebased(reinterpret_cast<const char*>(copy.get()),
                                 sizeof(sandbox::PolicyBlock));

  // Fits the first rule, with "a" for the first star and "x" for the second.
  const std::string text = Utf16(L"\\??\\C:\\Users\\a\\AppData\\x.log");
  std::string input;
  input.push_back(static_cast<char>(sandbox::IpcTag::kNtCreateFile));
  input.push_back(2);
  // The length takes a single byte, so the text must stay below 256 bytes; its 28 characters make
  // 56. The braces build a string from the listed bytes, where parentheses would mean a repeat
  // count.
  input += std::string{0, static_cast<char>(text.size())} + text;
  // The last four bytes are 0x80000000 in little-endian order, the bit that the first rule's
  // number test looks for.
  input += std::string{1, 4, 0, 0, 0, static_cast<char>(0x80)};
  Write("policy_engine", "create_file", input + std::string(rebased));
}

// A metrics segment as the handler leaves it, for read-only and writable use.
void MetricsSeeds() {
  // Elements of uint64_t give the segment 8-byte alignment, and the vector starts zeroed.
  std::vector<uint64_t> memory(8192 / 8);
  // Has to come before the FactoryGet calls, which place their histograms in the global allocator
  // that is set up here.
  base::GlobalHistogramAllocator::CreateWithPersistentMemory(memory.data(), 8192, 0, 0x1234,
                                                             "KestrelMetrics");
  base::HistogramBase* exponential =
      base::Histogram::FactoryGet("Seed.Exponential", 1, 1000, 20, 1);
  // Adds 14 samples from 0 to 39 * 39 = 1521. The last three, 1089, 1296 and 1521, lie beyond the
  // maximum of 1000 and land in the overflow bucket.
  for (int i = 0; i < 40; i += 3) exponential->Add(i * i);
  base::LinearHistogram::FactoryGet("Seed.Linear", 1, 10, 11, 1)->Add(4);
  base::BooleanHistogram::FactoryGet("Seed.Boolean", 1)->Add(1);
  base::HistogramBase* sparse = base::SparseHistogram::FactoryGet("Seed.Sparse", 1);
  // A negative value and one counted three times, neither of which depends on bucket ranges in a
  // sparse histogram.
  sparse->Add(-7);
  sparse->AddCount(0x12345, 3);
  const auto* bytes = reinterpret_cast<const char*>(memory.data());
  const size_t used = base::GlobalHistogramAllocator::Get()->memory_allocator()->used();
  // The first byte tells the two uses apart, 0 for read-only and 1 for writable. The read-only
  // seed stops at the used bytes, while the writable one keeps the free space behind them.
  Write("persistent_memory_allocator", "read_only",
        std::string(1, '\0') + std::string(bytes, used));
  Write("persistent_memory_allocator", "writable", std::string(1, '\1') + std::string(bytes, 8192));
}

// Detector states of the analyzer's own tests: a use after free in a guarded
// slot with its traces, and the same region published as the other allocator.
void LanternAsanSeeds() {
  using lantern_asan::test::GuardedRegion;
  lantern_asan::test::FakeCrashedProcess process;
  GuardedRegion region(&process);
  region.Map(2, 0, region.SlotPage(2) + 16, 32);
  region.Record(0, 420, 77, {0x02, 0x04, 0x06}, 0);
  region.Record(0, 428, 78, {0x08, 0x03}, 10);
  char text[32];
  std::snprintf(text, sizeof(text), "0x%llx",
                static_cast<unsigned long long>(GuardedRegion::kState));
  process.Publish(lantern_asan::kMallocAnnotation, text);
  kestrel::CrashedProcessView::Exception exception;
  exception.code = lantern_asan::kAccessViolation;
  // For an access violation, a first parameter of 0 means a read. The address is the one given to
  // Map above, so the fault hits the first byte of the freed allocation.
  exception.parameters = {0, region.SlotPage(2) + 16};
  exception.context = kestrel::CrashedProcessView::ContextKind::kX86_64;
  process.exception = exception;
  Write("crash_analyzer", "malloc_use_after_free",
        lantern_asan::test::FakeProcessBytes::Write(process, 0));
  // Emptied before publishing again, so that the region is announced under the second annotation
  // and not under both.
  process.modules.clear();
  process.Publish(lantern_asan::kBrickyardAnnotation, text);
  Write("crash_analyzer", "brickyard_use_after_free",
        lantern_asan::test::FakeProcessBytes::Write(process, 1));
}

// A registration and a ping as a client writes them, the handler's start-up
// data, and a command line of a handler a client started.
void HandlerSeeds() {
  kestrel::ClientToServerMessage message = {};
  message.type = kestrel::ClientToServerMessage::kRegister;
  message.registration = {kestrel::kMessageVersion, 4321, 0x7FF6A0001000, 0x7FF6A0002000,
                          0x7FF6A0003000};
  Write("registration_protocol", "register",
        std::string_view(reinterpret_cast<const char*>(&message), sizeof(message)));
  // Cleared so that the ping carries nothing over from the registration.
  message = {};
  message.type = kestrel::ClientToServerMessage::kPing;
  Write("registration_protocol", "ping",
        std::string_view(reinterpret_cast<const char*>(&message), sizeof(message)));

  const kestrel::InitialClientData data(
      kestrel::IntToHandle(0x1C4), kestrel::IntToHandle(0x1C8), kestrel::IntToHandle(0x1CC),
      kestrel::IntToHandle(0x1D0), kestrel::IntToHandle(0x1D4), 0x7FF6A0001000, 0x7FF6A0002000, 0);
  // Also goes into the --initial-client-data argument below, so both seeds describe the same
  // handles and addresses.
  const std::string text = data.StringRepresentation();
  Write("initial_client_data", "inherited", text);

  const std::string arguments[] = {"orvane-browser.exe",
                                   "--database=C:\\Users\\u\\Crashpad",
                                   "--metrics-dir=C:\\m",
                                   "--url=http://127.0.0.1:8080/upload",
                                   "--annotation=prod=Orvane",
                                   "--annotation=ver=1.0",
                                   "--initial-client-data=" + text,
                                   "--attachment=C:\\log.txt",
                                   "--no-rate-limit",
                                   "--monitor-self",
                                   "--monitor-self-argument=--type=kestrel-handler"};
  // One leading zero byte, then the arguments with a NUL between them. The last NUL is dropped
  // because splitting at each NUL would otherwise yield an extra empty argument.
  std::string line(1, '\0');
  for (const std::string& argument : arguments) line += argument + std::string(1, '\0');
  line.pop_back();
  Write("handler_options", "client_started", line);
  Write("long_option_parser", "client_started", line);
  // Starts with byte 1 where the seed above starts with 0, and ends in a bare "--". The NULs
  // inside rule out strlen, so the length comes from sizeof, less the literal's own terminator.
  static constexpr char kPipe[] =
      "\1kestrel_handler\0--pipe-name=\\\\.\\pipe\\kestrel\0--database=db\0--";
  Write("handler_options", "pipe", std::string_view(kPipe, sizeof(kPipe) - 1));
}

// The installer's registry value ("0": keep the files) and its setup inputs.
void InstallerSeeds() {
  std::string value = {0, 1, 4, 0, 2};
  // The explicit length 2 keeps the NUL in the string, so the value becomes the four bytes 30 00
  // 00 00.
  Write("registry_text", "keep_files", value + Utf16(std::wstring(L"0\0", 2)));
  const std::wstring parts[] = {L"C:\\Temp\\work\\setup.exe", L"C:\\Downloads\\install_stub.exe",
                                L"archive.7z", L"B7",
                                L"\"C:\\Downloads\\install_stub.exe\" --system-level --verbose"};
  std::string input;
  // Ends every part, the last one included, with a two-byte NUL, the size of one UTF-16 unit.
  for (const std::wstring& part : parts) input += Utf16(part) + std::string(2, '\0');
  Write("setup_command_line", "system_level", input);

  std::string start = {0, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0};
  start += Utf16(std::wstring(L"0\0", 2));
  for (const wchar_t* argument :
       {L"C:\\Downloads\\install_stub.exe", L"--system-level", L"--CleanUp", L"--verbose"}) {
    start += Utf16(argument) + std::string(2, '\0');
  }
  // Removes the last two-byte separator, so unlike the setup input above this list does not end in
  // a NUL.
  start.resize(start.size() - 2);
  Write("installer_configuration", "refused_cleanup", start);
}

// Command lines of the browser as the shell and the browser itself write them.
void CommandLineSeeds() {
  // The space in the address is left unquoted on purpose after --single-argument, so the raw text
  // matters and not just the split words.
  Write("command_line", "shell_open",
        Utf16(L"\"C:\\Program Files\\Orvane\\orvane-browser.exe\" --single-argument "
              L"https://example.org/a b"));
  // Mixes a slash switch, a quoted value, three dashes, and a switch-like word after the bare
  // "--". The quoted path ends in two backslashes, which Windows rules read as one before the
  // closing quote; the last argument holds escaped quotes.
  Write("command_line", "child",
        Utf16(L"orvane-browser.exe --type=renderer /Lang=de --a=\"b c\" ---x -- --not x=y "
              L"\"C:\\dir with space\\\\\" \"say \\\"hi\\\"\""));
}

// A database's metadata with a pending and an uploaded report, and
// annotation texts for the JSON escaper.
void DatabaseSeeds() {
  std::vector<kestrel::MetadataRecord> records(2);
  const uint8_t first[16] = {0xA1, 0xB2, 0xC3, 0xD4, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const uint8_t second[16] = {0xFF, 0xEE, 0xDD, 0xCC, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // The first report keeps the default state and upload fields; the second sets them as a finished
  // upload would, with the attempt 100 seconds after its creation.
  records[0].uuid = base::UUID::FromBytes(first);
  records[0].file_name = kestrel::ReportFileName(records[0].uuid);
  records[0].creation_time = 1700000000;
  records[1].uuid = base::UUID::FromBytes(second);
  records[1].file_name = kestrel::ReportFileName(records[1].uuid);
  records[1].id = "server-report-id-42";
  records[1].creation_time = 1700000100;
  records[1].last_upload_attempt_time = 1700000200;
  records[1].upload_attempts = 1;
  records[1].state = kestrel::ReportState::kCompleted;
  records[1].uploaded = true;
  const kestrel::SerializedMetadata written = kestrel::SerializeMetadata(records);
  // The three serialized pieces are joined in this order to form one file.
  Write("report_metadata", "two_reports", written.header + written.records + written.strings);
  // Valid text: a quote, a backslash and control characters to escape, then a two-byte and a
  // four-byte UTF-8 sequence.
  Write("json_string", "annotation", "prod=Orvane \"quoted\" \\ \n\t \xC3\xBC \xF0\x9F\x90\xA6");
  // Malformed UTF-8 of three kinds: a lead byte without its continuation, an encoded surrogate
  // (U+D800), and a value just past U+10FFFF. Control characters and 0x7F follow.
  Write("json_string", "damaged", "\xC3\x28 \xED\xA0\x80 \xF4\x90\x80\x80 \x01\x1F\x7F");
}

// The walker's own test thread: its image for the image reader, and the
// thread as it stopped, in a trap, and endlessly recursing, for the walk;
// then without images, where the frame pointer and the scan take over, with
// the other kinds of threads and memory a dump can hold.
void StackWalkSeeds() {
  using fuzzing::StackWalkInput;
  using kestrel::test::CallChain;
  using kestrel::test::PeImageBuilder;
  auto stack = [](const CallChain& chain) {
    return std::string(chain.stack.begin(), chain.stack.end());
  };
  // Wraps a chain as the smallest useful input, one module with its image and one thread with its
  // registers and stack.
  auto one_thread = [&](const CallChain& chain) {
    StackWalkInput input;
    input.modules.push_back({PeImageBuilder::kSizeOfImage, chain.image.Build()});
    input.threads.push_back({chain.context, stack(chain)});
    return input.Write();
  };
  CallChain chain;
  Write("pe_image", "call_chain", chain.image.Build());
  CallChain linked;
  linked.image.DebugLinkSection(PeImageBuilder::DebugLinkContents("a.debug", 0x12345678));
  Write("pe_image", "debug_link", linked.image.Build());
  Write("stack_walk", "call_chain", one_thread(chain));

  CallChain trap;
  // A trap frame on x64 holds rip, cs, eflags, rsp and ss in eight bytes each. So the interrupted
  // rip goes at offset 0 and the interrupted rsp at offset 24.
  const uint64_t trap_rsp = kestrel::test::kEntry - 0x400;
  trap.Stack64(trap_rsp, kestrel::test::kBase + 0x1010);
  trap.Stack64(trap_rsp + 24, kestrel::test::kEntry - 0x1B8);
  trap.context.rip = kestrel::test::kBase + 0x1404;
  trap.context.rsp = trap_rsp;
  Write("stack_walk", "machine_frame", one_thread(trap));

  CallChain spin;
  // Every slot holds the same return address, which is also the current rip, so each frame seems
  // to return into the same function. Starting rsp at the lowest address gives the walk the whole
  // stack to go through.
  for (uint64_t at = 0; at < kestrel::test::kStackSize; at += 8) {
    spin.Stack64(kestrel::test::kStack + at, kestrel::test::kBase + 0x1605);
  }
  spin.context.rip = kestrel::test::kBase + 0x1605;
  spin.context.rsp = kestrel::test::kStack;
  Write("stack_walk", "recursion", one_thread(spin));

  StackWalkInput fallbacks;
  // An empty image leaves the module with a size but no unwind data, so addresses can be placed in
  // it but not unwound through it.
  fallbacks.modules.push_back({PeImageBuilder::kSizeOfImage, ""});
  fallbacks.modules.push_back({0x10000, ""});
  CallChain scanned;
  // With no frame pointer to follow, this thread leaves only the scan of its stack.
  scanned.context.rbp = 0;
  fallbacks.threads.push_back({scanned.context, stack(scanned)});
  CallChain framed;
  // Zeroed so that the values planted below are the only ones a walk can pick up.
  framed.stack.assign(framed.stack.size(), 0);
  // Index 1 must match this thread's place in `fallbacks.threads`, where it is pushed second.
  const uint64_t rsp = StackWalkInput::StackAddress(1) + 0x100;
  // Takes addresses as the thread sees them and subtracts the stack's start: rsp + 0x20 lands at
  // offset 0x120.
  auto put = [&framed](uint64_t at, uint64_t value) {
    memcpy(&framed.stack[at - StackWalkInput::StackAddress(1)], &value, 8);
  };
  // Two linked frames. rbp points at rsp + 0x20, which holds the next frame pointer, rsp + 0x60,
  // with a return address into the first module right above it. The frame at rsp + 0x60 returns
  // into the second module, and its saved frame pointer is zero, which ends the chain.
  put(rsp + 0x20, rsp + 0x60);
  put(rsp + 0x28, kestrel::test::kBase + 0x1125);
  put(rsp + 0x68, StackWalkInput::kModuleBases[1] + 0x2000);
  framed.context.rsp = rsp;
  framed.context.rbp = rsp + 0x20;
  fallbacks.threads.push_back({framed.context, stack(framed)});
  fallbacks.threads.push_back({chain.context, stack(chain)});
  // Starts as a copy of the third thread's registers and then gets its own rip and rsp, so the
  // place of the exception differs from where that thread stopped.
  fallbacks.exception = chain.context;
  fallbacks.exception->rip = kestrel::test::kBase + 0x1125;
  fallbacks.exception->rsp = kestrel::test::kEntry - 0x188;
  fallbacks.extra = StackWalkInput::ExtraMemory{0x1F10, std::string(0x200, '\x11')};
  fallbacks.last_stack_unreadable = true;
  Write("stack_walk", "without_images", fallbacks.Write());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  // Must precede the seed functions, which all write below this directory. They share nothing else
  // here, so their order is free.
  g_out = argv[1];
  SettingsSeeds();
  RequestSeeds();
  PolicySeeds();
  MetricsSeeds();
  LanternAsanSeeds();
  HandlerSeeds();
  InstallerSeeds();
  CommandLineSeeds();
  DatabaseSeeds();
  StackWalkSeeds();
  return 0;
}

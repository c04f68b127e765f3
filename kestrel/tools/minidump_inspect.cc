// minidump_inspect: reads a minidump with the project's reader and prints
// what it found as JSON, with each thread's walked stack on request.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/strings/string_util.h"
#include "kestrel/snapshot/minidump/process_snapshot_minidump.h"
#include "kestrel/snapshot/stack_walk/module_image_files.h"
#include "kestrel/snapshot/stack_walk/thread_stacks.h"
#include "kestrel/tools/crash_text.h"
#include "kestrel/tools/json_text.h"
#include "kestrel/util/file/file_reader.h"

namespace kestrel {
namespace {

constexpr char kUsage[] =
    "Usage: minidump_inspect [--stacks] [--modules-path DIR]... DUMP_FILE\n"
    "Prints what the minidump holds as JSON. --stacks adds each thread's walked\n"
    "frames, using the module files named in the dump or found by file name in\n"
    "each --modules-path folder (size of image and time stamp must match);\n"
    "--modules-path implies --stacks.\n"
    "Exit codes: 0 read, 1 not a readable minidump, 2 usage error, 3 cannot open.\n";
// Returned from wmain as the process exit status, so the values have to stay in step with the list
// in kUsage.
enum ExitCode { kRead = 0, kUnreadable = 1, kUsageError = 2, kCannotOpen = 3 };

std::string Hex(uint64_t value) { return JsonHex(value); }

// std::map iterates in key order, so the same annotations print in the same order every time. An
// empty map gives "{}".
std::string Map(const std::map<std::string, std::string>& map) {
  std::string out = "{";
  for (const auto& [key, value] : map) {
    if (out.size() > 1) out += ", ";
    out += JsonQuote(key) + ": " + JsonQuote(value);
  }
  return out + "}";
}

// Two digits per byte with no separator: {0x0a, 0xff} gives "0aff", and no bytes give an empty
// string.
std::string HexBytes(const std::vector<uint8_t>& bytes) {
  std::string out;
  for (uint8_t b : bytes) out += base::StringPrintf("%02x", b);
  return out;
}

// Builds the whole document by hand in one string. Separators go in front of an element, not after
// it, so lists end without a stray comma. A null images means no stack walking, and then the
// "walk_end", "frames" and "image_found" keys are left out altogether.
std::string Inspect(const ProcessSnapshotMinidump& snapshot, ModuleImageProvider* images) {
  std::string out = "{\n";
  out += "  \"streams\": [";
  for (size_t i = 0; i < snapshot.StreamTypes().size(); ++i) {
    out += (i ? ", " : "") + std::to_string(snapshot.StreamTypes()[i]);
  }
  out += "],\n";
  // Records of this system's own that the dump lacks (other writers' dumps).
  out += std::string("  \"absent_records\": [") +
         (snapshot.HasKestrelInfo() ? "" : "\"kestrel_info\"") + "],\n";
  out += "  \"process_id\": " + std::to_string(snapshot.ProcessID()) + ",\n";
  UUID uuid;
  snapshot.ReportID(&uuid);
  out += "  \"report_id\": " + JsonQuote(uuid.ToString()) + ",\n";
  snapshot.ClientID(&uuid);
  out += "  \"client_id\": " + JsonQuote(uuid.ToString()) + ",\n";
  out += "  \"annotations\": " + Map(snapshot.AnnotationsSimpleMap()) + ",\n";

  // Without system information the "system" key is absent, whereas a missing exception is printed
  // as null.
  if (const SystemSnapshot* system = snapshot.System()) {
    int major, minor, bugfix;
    std::string build;
    system->OSVersion(&major, &minor, &bugfix, &build);
    out += "  \"system\": {\"cpu_architecture\": " + std::to_string(system->GetCPUArchitecture()) +
           ", \"processor_architecture\": " +
           std::to_string(snapshot.SystemMinidump()->ProcessorArchitecture()) +
           ", \"cpu_count\": " + std::to_string(system->CPUCount()) +
           ", \"os\": " + std::to_string(system->GetOperatingSystem()) +
           ", \"os_version\": " + JsonQuote(base::StringPrintf("%d.%d.%d", major, minor, bugfix)) +
           ", \"os_build\": " + JsonQuote(build) +
           ", \"os_version_full\": " + JsonQuote(system->OSVersionFull()) + "},\n";
  }

  const ExceptionSnapshot* exception = snapshot.Exception();
  const std::vector<const ThreadSnapshot*> threads = snapshot.Threads();
  // Stays empty when images is null, so stacks may be indexed only under the same test. The loop
  // below pairs stacks[t] with threads[t], which relies on WalkThreadStacks returning one entry
  // per thread in the same order.
  std::vector<ThreadStack> stacks;
  if (images) {
    stacks =
        WalkThreadStacks(threads, exception, snapshot.Modules(), snapshot.ExtraMemory(), images);
  }
  out += "  \"threads\": [";
  bool first = true;
  for (size_t t = 0; t < threads.size(); ++t) {
    const ThreadSnapshot* thread = threads[t];
    out += first ? "\n" : ",\n";
    first = false;
    // The exception test comes first, so a dump without one marks no thread as crashed.
    const bool crashed = exception && exception->ThreadID() == thread->ThreadID();
    // Where the crashing thread faulted, not where the handler found it.
    const CPUContext* context = crashed ? exception->Context() : thread->Context();
    // For the crashing thread "instruction_pointer" comes from the exception's context, while
    // "context" prints the thread's own registers, so the two can differ. The exception's
    // registers appear under "exception".
    out += "    {\"id\": " + std::to_string(thread->ThreadID()) +
           ", \"name\": " + JsonQuote(thread->ThreadName()) +
           ", \"crashed\": " + (crashed ? "true" : "false") +
           ", \"instruction_pointer\": " + Hex(context->InstructionPointer()) +
           ", \"stack\": {\"address\": " + Hex(thread->Stack()->Address()) +
           ", \"size\": " + std::to_string(thread->Stack()->Size()) + "}" +
           ", \"context\": " + ContextJson(thread->Context());
    if (images) {
      // A thread that was not walked gets null here, which sets it apart from a walk that ended
      // for a named reason.
      out += ", \"walk_end\": " +
             (stacks[t].walked ? JsonQuote(WalkEndName(stacks[t].walk.end)) : "null") +
             ", \"frames\": [";
      for (size_t i = 0; i < stacks[t].walk.frames.size(); ++i) {
        const StackFrame& frame = stacks[t].walk.frames[i];
        // Frames are symbolized one at a time as they are printed, using the same image provider
        // that the walk used.
        out += (i ? ",\n      " : "\n      ") + FrameJson(frame, Symbolize(frame, images));
      }
      out += "]";
    }
    out += "}";
  }
  out += "\n  ],\n";

  out += "  \"modules\": [";
  // The flag is shared by the thread, module and memory lists, so it has to be set again before
  // each of them.
  first = true;
  for (const ModuleSnapshotMinidump* module : snapshot.MinidumpModules()) {
    out += first ? "\n" : ",\n";
    first = false;
    uint16_t v[4];
    module->FileVersion(&v[0], &v[1], &v[2], &v[3]);
    UUID debug_id;
    uint32_t age;
    module->UUIDAndAge(&debug_id, &age);
    // "image_found" tells whether the provider has a file for this module, which helps explain
    // frames without symbols. Both arms of that conditional are std::string so that their types
    // agree.
    out +=
        "    {\"name\": " + JsonQuote(module->Name()) + ", \"address\": " + Hex(module->Address()) +
        ", \"size\": " + std::to_string(module->Size()) +
        ", \"checksum\": " + Hex(module->CheckSum()) +
        ", \"timestamp\": " + std::to_string(module->Timestamp()) +
        (images
             ? std::string(", \"image_found\": ") + (images->ImageFor(*module) ? "true" : "false")
             : std::string()) +
        ", \"version\": " + JsonQuote(base::StringPrintf("%u.%u.%u.%u", v[0], v[1], v[2], v[3])) +
        ", \"debug_id\": " + JsonQuote(debug_id.ToString()) + ", \"age\": " + std::to_string(age) +
        ", \"debug_file\": " + JsonQuote(module->DebugFileName()) +
        ", \"build_id\": " + JsonQuote(HexBytes(module->BuildID())) +
        ", \"annotations\": " + Map(module->AnnotationsSimpleMap()) + ", \"list_annotations\": [";
    std::vector<std::string> list = module->AnnotationsVector();
    for (size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + JsonQuote(list[i]);
    out += "], \"annotation_objects\": [";
    std::vector<AnnotationSnapshot> objects = module->AnnotationObjects();
    for (size_t i = 0; i < objects.size(); ++i) {
      // The std::string is needed because the separator and the literal are both plain character
      // pointers, which cannot be added.
      out += (i ? ", " : "") + std::string("{\"name\": ") + JsonQuote(objects[i].name) +
             ", \"type\": " + std::to_string(objects[i].type) +
             ", \"value\": " + JsonQuote(HexBytes(objects[i].value)) + "}";
    }
    out += "]}";
  }
  out += "\n  ],\n";

  if (exception) {
    // Both branches end in a comma because "memory" follows in either case.
    out += "  \"exception\": {\"thread_id\": " + std::to_string(exception->ThreadID()) +
           ", \"code\": " + Hex(exception->Exception()) +
           ", \"flags\": " + std::to_string(exception->ExceptionInfo()) +
           ", \"address\": " + Hex(exception->ExceptionAddress()) + ", \"codes\": [";
    // The raw codes are printed in full, since the description uses at most the first two and only
    // for some exceptions.
    for (size_t i = 0; i < exception->Codes().size(); ++i) {
      out += (i ? ", " : "") + Hex(exception->Codes()[i]);
    }
    out += "], \"description\": " + JsonQuote(ExceptionDescription(*exception)) +
           ", \"context\": " + ContextJson(exception->Context()) + "},\n";
  } else {
    out += "  \"exception\": null,\n";
  }
  out += "  \"memory\": [";
  first = true;
  for (const MemorySnapshot* memory : snapshot.ExtraMemory()) {
    out += (first ? "" : ", ") + std::string("{\"address\": ") + Hex(memory->Address()) +
           ", \"size\": " + std::to_string(memory->Size()) + "}";
    first = false;
  }
  out += "],\n";
  out += "  \"custom_streams\": [";
  for (size_t i = 0; i < snapshot.CustomStreams().size(); ++i) {
    const auto& stream = snapshot.CustomStreams()[i];
    // Only the type and byte count are printed; the stream's contents are not.
    out += (i ? ", " : "") + std::string("{\"type\": ") + std::to_string(stream.stream_type) +
           ", \"size\": " + std::to_string(stream.data.size()) + "}";
  }
  out += "]\n}\n";
  return out;
}

}  // namespace
}  // namespace kestrel

// Reads the arguments, opens and parses the dump, then prints. Messages about failures go to
// stderr and the JSON is written only after everything succeeded, so a script finds no partial
// document on stdout when the exit status is nonzero.
int wmain(int argc, wchar_t** argv) {
  // JSON with LF line ends, whatever the console's convention.
  _setmode(_fileno(stdout), _O_BINARY);
  bool stacks = false;
  std::vector<std::filesystem::path> search_path;
  const wchar_t* dump = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::wstring argument = argv[i];
    // Takes effect as soon as it is reached, so arguments after it are not checked.
    if (argument == L"--help") {
      fputs(kestrel::kUsage, stdout);
      return kestrel::kRead;
    }
    if (argument == L"--stacks") {
      stacks = true;
    } else if (argument == L"--modules-path" && i + 1 < argc) {
      // Consumes the next argument as the folder. When nothing follows, the condition above fails
      // and the option ends up in the usage error below.
      search_path.emplace_back(argv[++i]);
    } else if (argument.rfind(L"--modules-path=", 0) == 0) {
      // 15 is the length of "--modules-path=", so "--modules-path=C:\sym" leaves "C:\sym".
      search_path.emplace_back(argument.substr(15));
    } else if (argument.rfind(L"--", 0) == 0 || dump) {
      // Reached for an unknown option beginning with two dashes, and for any further argument once
      // a dump file has been named.
      fprintf(stderr, "minidump_inspect: unexpected argument %s\n%s",
              base::WideToUTF8(argument).c_str(), kestrel::kUsage);
      return kestrel::kUsageError;
    } else {
      // Points into argv, which outlives the loop; the argument string is a copy that ends with
      // this iteration. A name with a single leading dash is taken as a file.
      dump = argv[i];
    }
  }
  if (!dump) {
    fputs(kestrel::kUsage, stderr);
    return kestrel::kUsageError;
  }
  const std::string path = base::WideToUTF8(dump);
  // Declared before the snapshot that is given its address, so it is destroyed after it.
  kestrel::FileReader file;
  if (!file.Open(dump)) {
    fprintf(stderr, "minidump_inspect: cannot open %s\n", path.c_str());
    return kestrel::kCannotOpen;
  }
  kestrel::ProcessSnapshotMinidump snapshot;
  if (!snapshot.Initialize(&file)) {
    fprintf(stderr, "minidump_inspect: %s is not a readable minidump\n", path.c_str());
    return kestrel::kUnreadable;
  }
  kestrel::ModuleImageFiles images(search_path);
  // Parsed as (stacks || !search_path.empty()) ? &images : nullptr. With --stacks alone the search
  // path is empty and the provider has only the file names in the dump to go by.
  std::string json = kestrel::Inspect(snapshot, stacks || !search_path.empty() ? &images : nullptr);
  // Written by length, so the text is neither treated as a format string nor cut at a zero byte.
  fwrite(json.data(), 1, json.size(), stdout);
  return kestrel::kRead;
}

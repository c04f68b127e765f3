// minidump_inspect: reads a minidump with the project's reader and prints
// what it found as JSON.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/strings/string_util.h"
#include "kestrel/snapshot/minidump/process_snapshot_minidump.h"
#include "kestrel/tools/json_text.h"
#include "kestrel/util/file/file_reader.h"

namespace kestrel {
namespace {

std::string Hex(uint64_t value) {
  return JsonQuote(base::StringPrintf("0x%llx", (unsigned long long)value));
}

std::string Map(const std::map<std::string, std::string>& map) {
  std::string out = "{";
  for (const auto& [key, value] : map) {
    if (out.size() > 1) out += ", ";
    out += JsonQuote(key) + ": " + JsonQuote(value);
  }
  return out + "}";
}

std::string HexBytes(const std::vector<uint8_t>& bytes) {
  std::string out;
  for (uint8_t b : bytes) out += base::StringPrintf("%02x", b);
  return out;
}

std::string Inspect(const ProcessSnapshotMinidump& snapshot) {
  std::string out = "{\n";
  out += "  \"streams\": [";
  for (size_t i = 0; i < snapshot.StreamTypes().size(); ++i) {
    out += (i ? ", " : "") + std::to_string(snapshot.StreamTypes()[i]);
  }
  out += "],\n";
  out += "  \"process_id\": " + std::to_string(snapshot.ProcessID()) + ",\n";
  UUID uuid;
  snapshot.ReportID(&uuid);
  out += "  \"report_id\": " + JsonQuote(uuid.ToString()) + ",\n";
  snapshot.ClientID(&uuid);
  out += "  \"client_id\": " + JsonQuote(uuid.ToString()) + ",\n";
  out += "  \"annotations\": " + Map(snapshot.AnnotationsSimpleMap()) + ",\n";

  if (const SystemSnapshot* system = snapshot.System()) {
    int major, minor, bugfix;
    std::string build;
    system->OSVersion(&major, &minor, &bugfix, &build);
    out += "  \"system\": {\"cpu_architecture\": " + std::to_string(system->GetCPUArchitecture()) +
           ", \"cpu_count\": " + std::to_string(system->CPUCount()) +
           ", \"os\": " + std::to_string(system->GetOperatingSystem()) +
           ", \"os_version\": " + JsonQuote(base::StringPrintf("%d.%d.%d", major, minor, bugfix)) +
           ", \"os_build\": " + JsonQuote(build) +
           ", \"os_version_full\": " + JsonQuote(system->OSVersionFull()) + "},\n";
  }

  const ExceptionSnapshot* exception = snapshot.Exception();
  out += "  \"threads\": [";
  bool first = true;
  for (const ThreadSnapshot* thread : snapshot.Threads()) {
    out += first ? "\n" : ",\n";
    first = false;
    out += "    {\"id\": " + std::to_string(thread->ThreadID()) +
           ", \"name\": " + JsonQuote(thread->ThreadName()) + ", \"crashed\": " +
           (exception && exception->ThreadID() == thread->ThreadID() ? "true" : "false") +
           ", \"instruction_pointer\": " + Hex(thread->Context()->InstructionPointer()) +
           ", \"stack\": {\"address\": " + Hex(thread->Stack()->Address()) +
           ", \"size\": " + std::to_string(thread->Stack()->Size()) + "}}";
  }
  out += "\n  ],\n";

  out += "  \"modules\": [";
  first = true;
  for (const ModuleSnapshot* module : snapshot.Modules()) {
    out += first ? "\n" : ",\n";
    first = false;
    uint16_t v[4];
    module->FileVersion(&v[0], &v[1], &v[2], &v[3]);
    UUID debug_id;
    uint32_t age;
    module->UUIDAndAge(&debug_id, &age);
    out +=
        "    {\"name\": " + JsonQuote(module->Name()) + ", \"address\": " + Hex(module->Address()) +
        ", \"size\": " + std::to_string(module->Size()) +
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
      out += (i ? ", " : "") + std::string("{\"name\": ") + JsonQuote(objects[i].name) +
             ", \"type\": " + std::to_string(objects[i].type) +
             ", \"value\": " + JsonQuote(HexBytes(objects[i].value)) + "}";
    }
    out += "]}";
  }
  out += "\n  ],\n";

  if (exception) {
    out += "  \"exception\": {\"thread_id\": " + std::to_string(exception->ThreadID()) +
           ", \"code\": " + Hex(exception->Exception()) +
           ", \"flags\": " + std::to_string(exception->ExceptionInfo()) +
           ", \"address\": " + Hex(exception->ExceptionAddress()) + ", \"codes\": [";
    for (size_t i = 0; i < exception->Codes().size(); ++i) {
      out += (i ? ", " : "") + Hex(exception->Codes()[i]);
    }
    out += "]},\n";
  } else {
    out += "  \"exception\": null,\n";
  }
  out += "  \"custom_streams\": [";
  for (size_t i = 0; i < snapshot.CustomStreams().size(); ++i) {
    const auto& stream = snapshot.CustomStreams()[i];
    out += (i ? ", " : "") + std::string("{\"type\": ") + std::to_string(stream.stream_type) +
           ", \"size\": " + std::to_string(stream.data.size()) + "}";
  }
  out += "]\n}\n";
  return out;
}

}  // namespace
}  // namespace kestrel

int wmain(int argc, wchar_t** argv) {
  std::string me = argc > 0 ? base::WideToUTF8(argv[0]) : "minidump_inspect";
  if (argc != 2) {
    fprintf(stderr, "Usage: %s DUMP_FILE\n", me.c_str());
    return EXIT_FAILURE;
  }
  std::string path = base::WideToUTF8(argv[1]);
  kestrel::FileReader file;
  if (!file.Open(argv[1])) {
    fprintf(stderr, "%s: cannot open %s\n", me.c_str(), path.c_str());
    return EXIT_FAILURE;
  }
  kestrel::ProcessSnapshotMinidump snapshot;
  if (!snapshot.Initialize(&file)) {
    fprintf(stderr, "%s: %s is not a readable minidump\n", me.c_str(), path.c_str());
    return EXIT_FAILURE;
  }
  std::string json = kestrel::Inspect(snapshot);
  fwrite(json.data(), 1, json.size(), stdout);
  return EXIT_SUCCESS;
}

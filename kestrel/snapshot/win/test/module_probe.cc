// Loads a module and prints what the module snapshot reads from it in memory,
// for comparison with readers of the file on disk. Usage: probe MODULE OUTPUT
#include <windows.h>

#include <cstdio>
#include <string>

#include "base/strings/string_util.h"
#include "base/win/scoped_handle.h"
#include "kestrel/snapshot/win/module_snapshot_win.h"
#include "kestrel/snapshot/win/process_reader_win.h"

// Loads the module into this very process, opens a process reader on itself, finds the loader
// entry of that module and writes what the module snapshot reports as key=value lines. Exit codes
// 2 to 6 tell which check failed, and 7 means that no loader entry matched.
int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  HMODULE module = ::LoadLibraryW(argv[1]);
  if (!module) return 3;
  base::win::ScopedHandle self(::OpenProcess(PROCESS_ALL_ACCESS, FALSE, ::GetCurrentProcessId()));
  kestrel::ProcessReaderWin reader;
  if (!reader.Initialize(self.Get(), kestrel::ProcessSuspensionState::kRunning)) return 4;
  for (const auto& entry : reader.Modules()) {
    // A module handle is the address the image is loaded at, so this comparison finds the module
    // whatever the spelling of its path.
    if (entry.dll_base != reinterpret_cast<uintptr_t>(module)) continue;
    kestrel::ModuleSnapshotWin snapshot;
    if (!snapshot.Initialize(reader.Memory(), true, entry, nullptr)) return 5;
    uint16_t f[4], s[4];
    snapshot.FileVersion(&f[0], &f[1], &f[2], &f[3]);
    snapshot.SourceVersion(&s[0], &s[1], &s[2], &s[3]);
    kestrel::UUID uuid;
    uint32_t age;
    snapshot.UUIDAndAge(&uuid, &age);
    std::string text = base::StringPrintf(
        "name=%s\nfile_version=%u.%u.%u.%u\nsource_version=%u.%u.%u.%u\ntype=%u\nuuid=%s\n"
        "age=%u\ndebug_file_name=%s\nsize=%llu\n",
        snapshot.Name().c_str(), f[0], f[1], f[2], f[3], s[0], s[1], s[2], s[3],
        snapshot.GetModuleType(), uuid.ToString().c_str(), age, snapshot.DebugFileName().c_str(),
        static_cast<unsigned long long>(snapshot.Size()));
    // Binary mode keeps the line ends as LF.
    FILE* out = _wfopen(argv[2], L"wb");
    if (!out) return 6;
    fwrite(text.data(), 1, text.size(), out);
    fclose(out);
    return 0;
  }
  return 7;
}

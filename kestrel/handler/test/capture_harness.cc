// Starts a crash handler, with two "USTR" regions (one consistent, one in
// the middle of a change), and a crashing client registered with it; writes
// the client's exit code to OUT_FILE once the handler has ended it.
//
//   kestrel_capture_harness.exe OUT_FILE HANDLER PIPE CLIENT MODE INFO_FILE [HANDLER_ARGS...]
//
// HANDLER is started as "HANDLER --type=kestrel-handler --pipe-name=PIPE
// HANDLER_ARGS... --user-stream-region=...".
#include <windows.h>

#include <sddl.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/win/scoped_handle.h"
#include "base/win/scoped_local_alloc.h"
#include "base/win/scoped_mapped_view.h"

namespace {

constexpr uint32_t kEvenStreamType = 0x4B6B00E0;
constexpr uint32_t kOddStreamType = 0x4B6B00E1;
constexpr char kEvenText[] = "user stream region, consistent";
constexpr DWORD kRegionSize = 4096;

std::wstring Quote(const std::wstring& text) { return L"\"" + text + L"\""; }

// A section holding one region, and a read-only inheritable handle to it.
HANDLE MakeRegion(uint32_t stream_type, int32_t sequence, const char* text,
                  base::win::ScopedHandle* section) {
  // Everyone may only read and query it, so the handler cannot turn its
  // read-only handle into a writable one (and would refuse the region if it could).
  base::win::ScopedSecurityDescriptor descriptor;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          L"D:P(A;;0x0005;;;WD)", SDDL_REVISION_1, descriptor.Receive(), nullptr)) {
    return nullptr;
  }
  SECURITY_ATTRIBUTES attributes = {sizeof(attributes), descriptor.Get(), FALSE};
  section->Set(::CreateFileMappingW(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0,
                                    kRegionSize, nullptr));
  if (!section->is_valid()) return nullptr;
  const base::win::ScopedMappedView mapped(
      ::MapViewOfFile(section->Get(), FILE_MAP_WRITE, 0, 0, kRegionSize));
  if (!mapped.is_valid()) return nullptr;
  auto* const view = static_cast<uint8_t*>(mapped.Get());
  const uint32_t size = static_cast<uint32_t>(std::strlen(text));
  const uint32_t header[4] = {0x52545355, 1, stream_type, 16};
  std::memcpy(view, header, sizeof(header));
  std::memcpy(view + 16, &sequence, 4);
  std::memcpy(view + 20, &size, 4);
  std::memcpy(view + 24, text, size);
  HANDLE read_only = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), section->Get(), ::GetCurrentProcess(), &read_only,
                         SECTION_MAP_READ | SECTION_QUERY, TRUE, 0)) {
    return nullptr;
  }
  return read_only;
}

bool Start(const std::wstring& command_line, base::win::ScopedHandle* process) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  std::wstring mutable_line = command_line;
  if (!::CreateProcessW(nullptr, mutable_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &info)) {
    std::fprintf(stderr, "CreateProcess failed (error %lu): %ls\n", ::GetLastError(),
                 command_line.c_str());
    return false;
  }
  base::win::ScopedHandle(info.hThread).Close();
  process->Set(info.hProcess);
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 7) return 2;
  const std::wstring pipe = argv[3];
  base::win::ScopedHandle even_section, odd_section;
  HANDLE even = MakeRegion(kEvenStreamType, 4, kEvenText, &even_section);
  HANDLE odd = MakeRegion(kOddStreamType, 5, "user stream region, changing", &odd_section);
  if (!even || !odd) {
    std::fprintf(stderr, "region set-up failed (error %lu)\n", ::GetLastError());
    return 3;
  }

  std::wstring handler_line = Quote(argv[2]) + L" --type=kestrel-handler --pipe-name=" + pipe;
  for (int i = 7; i < argc; ++i) handler_line += L" " + Quote(argv[i]);
  for (HANDLE region : {even, odd}) {
    handler_line += L" --user-stream-region=" +
                    std::to_wstring(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(region))) +
                    L"," + std::to_wstring(kRegionSize);
  }
  base::win::ScopedHandle handler;
  if (!Start(handler_line, &handler)) return 4;

  // The handler creates its pipe when it starts serving; nothing signals that.
  bool serving = false;
  for (int attempt = 0; attempt < 1000 && !serving; ++attempt) {
    if (::WaitForSingleObject(handler.Get(), 0) == WAIT_OBJECT_0) break;
    serving = ::WaitNamedPipeW(pipe.c_str(), 100) || ::GetLastError() == ERROR_SEM_TIMEOUT;
    if (!serving) ::Sleep(10);
  }
  DWORD client_code = 0xDEAD;
  DWORD handler_code = 0xDEAD;
  if (serving) {
    base::win::ScopedHandle client;
    if (!Start(Quote(argv[4]) + L" " + pipe + L" " + argv[5] + L" " + Quote(argv[6]), &client)) {
      return 5;
    }
    if (::WaitForSingleObject(client.Get(), 40000) == WAIT_OBJECT_0) {
      ::GetExitCodeProcess(client.Get(), &client_code);
    } else {
      ::TerminateProcess(client.Get(), 1);
    }
  }
  bool handler_ended = true;
  if (::WaitForSingleObject(handler.Get(), 0) == WAIT_OBJECT_0) {
    ::GetExitCodeProcess(handler.Get(), &handler_code);
  } else {
    ::TerminateProcess(handler.Get(), 0);
    handler_ended = ::WaitForSingleObject(handler.Get(), 20000) == WAIT_OBJECT_0;
  }

  FILE* out = _wfopen(argv[1], L"w");
  if (!out) return 6;
  std::fprintf(out, "client 0x%08lx\nhandler_alive %d\nhandler_ended %d\n", client_code,
               handler_code == 0xDEAD ? 1 : 0, handler_ended ? 1 : 0);
  std::fclose(out);
  return 0;
}

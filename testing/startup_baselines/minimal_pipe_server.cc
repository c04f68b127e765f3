// The least a pipe server can be, as the idle-memory benchmark's baseline:
// one pipe instance, waiting for a client that never comes.
//   minimal_pipe_server.exe PIPE_NAME
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  HANDLE pipe = ::CreateNamedPipeW(argv[1], PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_WAIT, 1,
                                   4096, 4096, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return 1;
  // Ends only when the benchmark ends it, as the handler does.
  for (;;) {
    ::ConnectNamedPipe(pipe, nullptr);
    ::DisconnectNamedPipe(pipe);
  }
}

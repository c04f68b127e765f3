// Entry point of install_stub.exe.
#include <windows.h>

#include "installer/install_stub.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, wchar_t*, int) {
  ::ExitProcess(static_cast<UINT>(installer::RunInstallStub()));
}

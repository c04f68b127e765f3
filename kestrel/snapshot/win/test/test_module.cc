// A module for the image reader tests; its identity comes from how it is linked.
#include <windows.h>

extern "C" __declspec(dllexport) int KestrelTestModuleValue() { return 42; }

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

// A module with nothing in it, for tests that load a copy of a module from a
// place of their choosing.
extern "C" __declspec(dllexport) int EmptyModuleAnswer() { return 42; }

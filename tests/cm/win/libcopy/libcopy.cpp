// A tiny library for the tests of loading through a temporary copy.
extern "C" __declspec(dllexport) int LibCopyAnswer() { return 42; }

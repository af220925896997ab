// A library that the needs_gone entry library links against but that its payload leaves out,
// so that loading the entry fails for real: a dependency that cannot be found.
#ifdef _WIN32
extern "C" __declspec(dllexport) int gone_value(void) { return 7; }
#else
extern "C" __attribute__((visibility("default"))) int gone_value(void) { return 7; }
#endif

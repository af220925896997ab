// A library without run_code, for the test of a payload whose entry cannot be called.
#ifdef _WIN32
extern "C" __declspec(dllexport) int not_the_entry(void) { return 1; }
#else
extern "C" __attribute__((visibility("default"))) int not_the_entry(void) { return 1; }
#endif

// An entry library whose run_code needs a library that is not in its payload (see gone.cpp).
#ifdef _WIN32
extern "C" __declspec(dllimport) int gone_value(void);
extern "C" __declspec(dllexport) int run_code(int, wchar_t**, const wchar_t*) { return gone_value(); }
#else
extern "C" int gone_value(void);
extern "C" __attribute__((visibility("default"))) int run_code(int, char16_t**, const char16_t*) { return gone_value(); }
#endif

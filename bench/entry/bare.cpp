// The peer of a joining launcher: a bare program that loads an entry library and calls its
// run_code with its own arguments, as the child instance does, and nothing else.
//   bare LIBRARY [ARGS...]
#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

using run_code_function = int (*)(int argc, char16_t** argv, const char16_t* entry_path);

namespace {

// UTF-8 to UTF-16, enough for the ASCII arguments of the benchmark.
char16_t* widen(const char* text) {
    std::size_t n = 0;
    while (text[n] != 0) ++n;
    auto* out = static_cast<char16_t*>(std::malloc((n + 1) * sizeof(char16_t)));
    if (out == nullptr) std::abort();
    for (std::size_t i = 0; i <= n; ++i) out[i] = static_cast<unsigned char>(text[i]);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: bare LIBRARY [ARGS...]\n", stderr);
        return 2;
    }
#ifdef _WIN32
    HMODULE library = LoadLibraryA(argv[1]);
    void* address = library ? reinterpret_cast<void*>(GetProcAddress(library, "run_code")) : nullptr;
#else
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    void* address = library ? dlsym(library, "run_code") : nullptr;
#endif
    if (address == nullptr) {
        std::fprintf(stderr, "bare: cannot load run_code from %s\n", argv[1]);
        return 2;
    }
    auto** wide = static_cast<char16_t**>(std::malloc((argc + 1) * sizeof(char16_t*)));
    if (wide == nullptr) return 2;
    for (int i = 0; i < argc; ++i) wide[i] = widen(argv[i]);
    wide[argc] = nullptr;
    char16_t* path = widen(argv[1]);
    return reinterpret_cast<run_code_function>(address)(argc, wide, path);
}

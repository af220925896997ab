// An example application for the launcher: the entry library that it loads in the child.
//
// run_code prints its arguments, the launcher's environment variables, a line from a helper
// library that lies next to it, and the data files packed with it; then it returns the number
// given with --exit (0 without). --sleep MS waits that long before returning, so that a run
// can be interrupted while the application still runs.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "helper.h"

#ifdef _WIN32
#define HELLO_EXPORT extern "C" __declspec(dllexport)
#else
#define HELLO_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string utf8(const char16_t* text) {
    std::string out;
    for (const char16_t* p = text; p != nullptr && *p != 0; ++p) {
        char32_t c = *p;
        if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
            ++p;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

const char* const variables[] = {
    "ORBALT_ONEFILE_PARENT",    "ORBALT_ONEFILE_START",  "ORBALT_ONEFILE_TIME_US",
    "ORBALT_ONEFILE_RANDOM",    "ORBALT_ONEFILE_DIRECTORY", "ORBALT_ORIGINAL_ARGV0",
};

// The variable's value as UTF-8, or false when it is not set.
bool variable(const char* name, std::string* value) {
#ifdef _WIN32
    std::wstring wide(name, name + std::strlen(name));
    const wchar_t* found = _wgetenv(wide.c_str());
    if (found == nullptr) return false;
    *value = utf8(reinterpret_cast<const char16_t*>(found));
#else
    const char* found = std::getenv(name);
    if (found == nullptr) return false;
    *value = found;
#endif
    return true;
}

// The directory of the entry library, with a trailing separator, in the form that this
// system's file functions take.
std::u16string own_directory(const char16_t* entry_path) {
    std::u16string dir = entry_path != nullptr ? entry_path : u"";
    std::size_t cut = dir.find_last_of(u"\\/");
    dir = cut == std::u16string::npos ? std::u16string() : dir.substr(0, cut + 1);
    return dir;
}

void print_file(const std::u16string& dir, const char16_t* relative) {
    std::u16string path = dir + relative;
#ifdef _WIN32
    FILE* file = _wfopen(reinterpret_cast<const wchar_t*>(path.c_str()), L"rb");
#else
    std::string narrow = utf8(path.c_str());
    for (char& c : narrow)
        if (c == '\\') c = '/';
    FILE* file = std::fopen(narrow.c_str(), "rb");
#endif
    std::printf("file %s: ", utf8(relative).c_str());
    if (file == nullptr) {
        std::printf("(missing)\n");
        return;
    }
    char buffer[4096];
    std::size_t n = std::fread(buffer, 1, sizeof buffer, file);
    std::fclose(file);
    std::fwrite(buffer, 1, n, stdout);
    if (n == 0 || buffer[n - 1] != '\n') std::printf("\n");
}

bool is_option(const char16_t* argument, const char* name) {
    std::size_t i = 0;
    for (; name[i] != 0; ++i)
        if (argument[i] != static_cast<char16_t>(name[i])) return false;
    return argument[i] == 0;
}

long number(const char16_t* argument) {
    return static_cast<long>(std::strtoll(utf8(argument).c_str(), nullptr, 0));
}

}  // namespace

HELLO_EXPORT int run_code(int argc, char16_t** argv, const char16_t* entry_path) {
    std::printf("hello: run_code with %d argument(s)\n", argc);
    for (int i = 0; i < argc; ++i) std::printf("argv[%d]=[%s]\n", i, utf8(argv[i]).c_str());
    std::printf("entry=[%s]\n", utf8(entry_path).c_str());
    for (const char* name : variables) {
        std::string value;
        if (variable(name, &value))
            std::printf("%s=[%s]\n", name, value.c_str());
        else
            std::printf("%s unset\n", name);
    }
    std::printf("helper=[%s]\n", helper_text());

    std::u16string dir = own_directory(entry_path);
#ifdef _WIN32
    print_file(dir, u"data\\greeting.txt");
    print_file(dir, u"data\\nested\\note.txt");
#else
    print_file(dir, u"data/greeting.txt");
    print_file(dir, u"data/nested/note.txt");
#endif

    long status = 0;
    long sleep_ms = 0;
    for (int i = 1; i < argc; ++i) {
        if (is_option(argv[i], "--exit") && i + 1 < argc) status = number(argv[++i]);
        else if (is_option(argv[i], "--sleep") && i + 1 < argc) sleep_ms = number(argv[++i]);
    }
    std::fflush(stdout);
    if (sleep_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
        std::printf("hello: slept %ld ms\n", sleep_ms);
    }
    std::printf("hello: exit %ld\n", status);
    std::fflush(stdout);
    return static_cast<int>(status);
}

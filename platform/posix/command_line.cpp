// The command line on the POSIX side: a Windows-style line rebuilt from main's arguments, and
// its split by the Windows rules.
#include "posix.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pal::os {
namespace {

int saved_argc = -1;
char** saved_argv = nullptr;
char16_t* command_line_text = nullptr;

// Appends one argument quoted so that command_line_to_argv gives it back unchanged.
void quote_argument(char16_t*& d, const char16_t* arg, bool first) {
    bool plain = *arg != 0;
    for (const char16_t* s = arg; *s; ++s)
        if (*s == u' ' || *s == u'\t' || *s == u'\n' || *s == u'\v' || *s == u'"') plain = false;
    if (plain) {
        while (*arg) *d++ = *arg++;
        return;
    }
    *d++ = u'"';
    if (first) {   // argument 0 has no escapes: it ends at the next quote, which it cannot hold
        for (; *arg; ++arg)
            if (*arg != u'"') *d++ = *arg;
        *d++ = u'"';
        return;
    }
    for (const char16_t* s = arg;; ++s) {
        std::size_t backslashes = 0;
        while (*s == u'\\') {
            ++s;
            ++backslashes;
        }
        if (*s == 0) {
            for (std::size_t i = 0; i < backslashes * 2; ++i) *d++ = u'\\';
            break;
        }
        if (*s == u'"') {
            for (std::size_t i = 0; i < backslashes * 2 + 1; ++i) *d++ = u'\\';
        } else {
            for (std::size_t i = 0; i < backslashes; ++i) *d++ = u'\\';
        }
        *d++ = *s;
    }
    *d++ = u'"';
}

// The argument vector of this process: the saved one, else /proc/self/cmdline (NUL-separated
// into a static heap block). Returns the count; -1 on failure.
int process_arguments(char*** argv_out) {
    if (saved_argc >= 0) {
        *argv_out = saved_argv;
        return saved_argc;
    }
    FILE* file = std::fopen("/proc/self/cmdline", "re");
    if (!file) return -1;
    std::size_t capacity = 4096, size = 0;
    char* data = static_cast<char*>(std::malloc(capacity + 1));
    while (data) {
        size += std::fread(data + size, 1, capacity - size, file);
        if (size < capacity) break;
        capacity *= 2;
        char* grown = static_cast<char*>(std::realloc(data, capacity + 1));
        if (!grown) std::free(data);
        data = grown;
    }
    std::fclose(file);
    if (!data) return -1;
    data[size] = 0;
    int count = 0;
    for (std::size_t i = 0; i < size; ++i)
        if (data[i] == 0) ++count;
    if (size > 0 && data[size - 1] != 0) ++count;
    auto** argv = static_cast<char**>(std::malloc((count + 1) * sizeof(char*)));
    if (!argv) return -1;
    int k = 0;
    for (std::size_t i = 0; i < size && k < count; i += std::strlen(data + i) + 1) argv[k++] = data + i;
    argv[k] = nullptr;
    saved_argc = count;
    saved_argv = argv;
    *argv_out = argv;
    return count;
}

char16_t* build_command_line() {
    char** argv = nullptr;
    int argc = process_arguments(&argv);
    if (argc < 0) return nullptr;
    std::size_t bound = 1;
    for (int i = 0; i < argc; ++i) bound += 2 * std::strlen(argv[i]) + 4;
    auto* line = static_cast<char16_t*>(std::malloc(bound * sizeof(char16_t)));
    if (!line) return nullptr;
    char16_t* d = line;
    for (int i = 0; i < argc; ++i) {
        char16_t* wide = to_utf16(argv[i], false, nullptr);
        if (!wide) {
            std::free(line);
            return nullptr;
        }
        if (i > 0) *d++ = u' ';
        quote_argument(d, wide, i == 0);
        std::free(wide);
    }
    *d = 0;
    return line;
}

}  // namespace

const char16_t* get_command_line() {
    if (!command_line_text) command_line_text = build_command_line();
    if (!command_line_text) set_error(error_not_enough_memory);
    return command_line_text;
}

char16_t** command_line_to_argv(const char16_t* command_line, int* count) {
    if (!command_line || !count) {
        set_error(error_invalid_parameter);
        return nullptr;
    }
    char16_t own_path[path_capacity];
    if (*command_line == 0) {   // an empty line stands for the own executable
        std::uint32_t n = pal::get_module_file_name(own_path, path_capacity);
        if (n == 0 || n >= path_capacity) return nullptr;
        command_line = own_path;
    }
    std::size_t length = text_length(command_line);
    std::size_t slots = length / 2 + 2;
    auto* block = static_cast<char*>(
        std::malloc(slots * sizeof(char16_t*) + (length + slots + 1) * sizeof(char16_t)));
    if (!block) {
        set_error(error_not_enough_memory);
        return nullptr;
    }
    auto** argv = reinterpret_cast<char16_t**>(block);
    auto* d = reinterpret_cast<char16_t*>(block + slots * sizeof(char16_t*));
    const char16_t* s = command_line;
    int argc = 0;

    // Argument 0, the program: up to the next quote when quoted, else up to the first blank;
    // backslashes are plain characters.
    argv[argc++] = d;
    if (*s == u'"') {
        ++s;
        while (*s && *s != u'"') *d++ = *s++;
        if (*s == u'"') ++s;
    } else {
        while (*s && *s != u' ' && *s != u'\t') *d++ = *s++;
    }
    *d++ = 0;
    while (*s == u' ' || *s == u'\t') ++s;

    // The others: 2n backslashes and a quote give n backslashes and toggle quoting; 2n + 1 give n
    // and a literal quote; two quotes inside quotes give a literal quote and end the quoting.
    if (*s) {
        argv[argc++] = d;
        int quotes = 0;
        std::size_t backslashes = 0;
        while (*s) {
            if ((*s == u' ' || *s == u'\t') && quotes == 0) {
                *d++ = 0;
                while (*s == u' ' || *s == u'\t') ++s;
                if (*s) argv[argc++] = d;
                backslashes = 0;
            } else if (*s == u'\\') {
                *d++ = *s++;
                ++backslashes;
            } else if (*s == u'"') {
                if ((backslashes & 1) == 0) {
                    d -= backslashes / 2;
                    ++quotes;
                } else {
                    d -= backslashes / 2 + 1;
                    *d++ = u'"';
                }
                ++s;
                backslashes = 0;
                while (*s == u'"') {
                    if (++quotes == 3) {
                        *d++ = u'"';
                        quotes = 0;
                    }
                    ++s;
                }
                if (quotes == 2) quotes = 0;
            } else {
                *d++ = *s++;
                backslashes = 0;
            }
        }
        *d++ = 0;
    }
    argv[argc] = nullptr;
    *count = argc;
    return argv;
}

}  // namespace pal::os

void pal_unix_set_arguments(int argc, char** argv) {
    pal::os::saved_argc = argc;
    pal::os::saved_argv = argv;
    std::free(pal::os::command_line_text);
    pal::os::command_line_text = nullptr;
}

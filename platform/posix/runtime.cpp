// The environment, the clocks, the heap and the process's end on the POSIX side.
#include "posix.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace pal::os {
namespace {

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Whether the entry "NAME=value" has the name `key`, letter case aside as on Windows.
bool entry_has_name(const char* entry, const char* key) {
    for (; *key; ++entry, ++key)
        if (*entry == 0 || ascii_upper(*entry) != ascii_upper(*key)) return false;
    return *entry == '=';
}

// The value of `key` as Windows finds it: the exact name first, else any spelling of it.
const char* find_variable(const char* key) {
    if (const char* value = std::getenv(key)) return value;
    for (char** entry = environ; entry && *entry; ++entry)
        if (entry_has_name(*entry, key)) return *entry + std::strlen(key) + 1;
    return nullptr;
}

// Removes every spelling of `key` from the environment; false with errno set on failure.
bool remove_variable(const char* key) {
    std::size_t n = std::strlen(key);
    char* name = static_cast<char*>(std::malloc(n + 1));
    if (!name) {
        errno = ENOMEM;
        return false;
    }
    bool ok = true;
    for (bool found = true; found && ok;) {
        found = false;
        for (char** entry = environ; entry && *entry; ++entry) {
            if (!entry_has_name(*entry, key)) continue;
            std::memcpy(name, *entry, n);
            name[n] = 0;
            ok = unsetenv(name) == 0;
            found = true;
            break;
        }
    }
    std::free(name);
    return ok;
}

}  // namespace

std::uint32_t get_environment_variable(const char16_t* name, char16_t* buffer, std::uint32_t size) {
    if (!name) {
        set_error(error_invalid_parameter);
        return 0;
    }
    char* key = to_utf8(name, false);
    if (!key) return 0;
    const char* value = find_variable(key);
    std::free(key);
    if (!value || !*value) {
        set_error(error_envvar_not_found);
        return 0;
    }
    std::size_t n = 0;
    char16_t* wide = to_utf16(value, false, &n);
    if (!wide) return 0;
    std::uint32_t result = give_text(wide, n, buffer, size);
    std::free(wide);
    return result;
}

bool set_environment_variable(const char16_t* name, const char16_t* value) {
    if (!name || !*name) {
        set_error(error_invalid_parameter);
        return false;
    }
    for (const char16_t* s = name + 1; *s; ++s)
        if (*s == u'=') {
            set_error(error_invalid_parameter);
            return false;
        }
    if (value && text_length(value) > env_value_capacity - 1) {   // Windows keeps at most 32767 units
        set_error(error_invalid_parameter);
        return false;
    }
    char* key = to_utf8(name, false);
    char* text = value ? to_utf8(value, false) : nullptr;
    bool ok = key && (!value || text);
    // One variable whatever the spelling: a new value replaces every other spelling of the name.
    if (ok) ok = remove_variable(key) && (!text || setenv(key, text, 1) == 0);
    if (!ok && key && (!value || text)) set_errno_error(errno);
    std::free(key);
    std::free(text);
    return ok;
}

std::uint64_t get_system_time_as_file_time() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 10000000u + static_cast<std::uint64_t>(now.tv_nsec) / 100u +
           116444736000000000ull;
}

std::uint64_t tick_count() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

bool query_performance_counter(std::int64_t* counter) {
    if (!counter) {
        set_error(error_invalid_parameter);
        return false;
    }
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    *counter = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    return true;
}

void sleep(std::uint32_t milliseconds) {
    sleep_ms(milliseconds);
}

void* heap_alloc(std::size_t size) {
    void* block = std::malloc(size ? size : 1);
    if (!block) set_error(error_not_enough_memory);
    return block;
}

void* heap_alloc_large(std::size_t size) {
    // Aligned to a large page, so that the kernel can back the whole block with them.
    constexpr std::size_t large_page = std::size_t{2} << 20;
    if (size < 2 * large_page) return heap_alloc(size);
    void* block = nullptr;
    if (posix_memalign(&block, large_page, size) != 0) {
        set_error(error_not_enough_memory);
        return nullptr;
    }
    madvise(block, size, MADV_HUGEPAGE);   // a hint: without it the block is as good
    return block;
}

void heap_free(void* block) { std::free(block); }

void release_pages(const void* address, std::size_t size) {
    // Whole pages inside the range only; the image's pages are read in again from the file.
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(address) + page - 1) & ~(page - 1);
    std::uintptr_t to = (reinterpret_cast<std::uintptr_t>(address) + size) & ~(page - 1);
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

void print_error_text(const char* format, const char16_t* text) {
    // The format's one %ls takes the UTF-8 form of the text.
    std::size_t n = std::strlen(format);
    char* local = static_cast<char*>(std::malloc(n + 1));
    char* value = text ? to_utf8(text, false) : nullptr;
    if (local) {
        std::size_t k = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (format[i] == '%' && format[i + 1] == 'l' && format[i + 2] == 's') {
                local[k++] = '%';
                local[k++] = 's';
                i += 2;
            } else {
                local[k++] = format[i];
            }
        }
        local[k] = 0;
        std::fprintf(stderr, local, value ? value : "");
    }
    std::fflush(stderr);
    std::free(value);
    std::free(local);
}

[[noreturn]] void exit_process(int status) { std::exit(status); }

void raise_with_default_action(int number) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(number, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, number);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(number);
}

[[noreturn]] void exit_by_signal(std::uint32_t signal) {
    int number = static_cast<int>(signal);
    std::fflush(nullptr);
    // A signal whose default action dumps core (SIGSEGV, SIGABRT, ...) must not leave a core of
    // the launcher beside, or in place of, the application's: not dumpable, and no room for one.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    rlimit core;
    if (getrlimit(RLIMIT_CORE, &core) == 0) {
        core.rlim_cur = 0;
        setrlimit(RLIMIT_CORE, &core);
    }
    raise_with_default_action(number);
    // A signal whose default is to be ignored, or one that cannot be raised, ends nothing.
    std::exit(128 + number);
}

[[noreturn]] void abort_process() {
    signal(SIGABRT, SIG_DFL);
    std::abort();
}

const unsigned char* map_attached_data(std::uint64_t location, std::uint64_t size) {
    // The executable that runs, whatever its name is by now.
    int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        set_errno_error(errno);
        return nullptr;
    }
    struct stat st;
    long page = sysconf(_SC_PAGESIZE);
    bool inside = fstat(fd, &st) == 0 && page > 0 && size > 0 && location + size >= location &&
                  location + size <= static_cast<std::uint64_t>(st.st_size);
    void* mapped = MAP_FAILED;
    std::uint64_t from = 0;
    if (inside) {
        from = location - location % static_cast<std::uint64_t>(page);
        mapped = mmap(nullptr, static_cast<std::size_t>(location - from + size), PROT_READ, MAP_PRIVATE, fd,
                      static_cast<off_t>(from));
    }
    int error = errno;
    close(fd);
    if (mapped == MAP_FAILED) {
        set_errno_error(inside ? error : ERANGE);
        return nullptr;
    }
    return static_cast<const unsigned char*>(mapped) + (location - from);
}

}  // namespace pal::os

// The environment, the clocks, the heap and the process's end on Windows.
#include "win32.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/text.h"

namespace pal::os {

std::uint32_t get_environment_variable(const char16_t* name, char16_t* buffer, std::uint32_t size) {
    return GetEnvironmentVariableW(w(name), w(buffer), size);
}

bool set_environment_variable(const char16_t* name, const char16_t* value) {
    // Windows keeps at most 32766 units of a value (a 16-bit byte count with its terminator) and
    // refuses longer ones; Wine would store them cut short and report success.
    if (value != nullptr && text_length(value) > 32766) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    return SetEnvironmentVariableW(w(name), value != nullptr ? w(value) : nullptr) != FALSE;
}

std::uint64_t get_system_time_as_file_time() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return static_cast<std::uint64_t>(now.dwLowDateTime) | (static_cast<std::uint64_t>(now.dwHighDateTime) << 32);
}

std::uint64_t tick_count() { return GetTickCount64(); }

bool query_performance_counter(std::int64_t* counter) {
    LARGE_INTEGER value;
    if (!QueryPerformanceCounter(&value)) return false;
    *counter = value.QuadPart;
    return true;
}

void sleep(std::uint32_t milliseconds) { Sleep(milliseconds); }

void* heap_alloc(std::size_t size) { return std::malloc(size); }

// Large pages need a privilege that users do not hold: a plain block.
void* heap_alloc_large(std::size_t size) { return std::malloc(size); }

void heap_free(void* block) { std::free(block); }

void release_pages(const void* address, std::size_t size) {
    // Pages that were never locked leave the working set; the call reports ERROR_NOT_LOCKED.
    VirtualUnlock(const_cast<void*>(address), size);
}

void print_error_text(const char* format, const char16_t* text) {
    // The runtime's %ls gives up on the first character its locale cannot represent and drops
    // the rest of the line; so the text goes to the ANSI code page here, unrepresentable
    // characters as '?', and is printed with %s in its place.
    char narrow_format[256];
    const char* marker = std::strstr(format, "%ls");
    std::size_t format_length = std::strlen(format);
    int needed = WideCharToMultiByte(CP_ACP, 0, w(text), -1, nullptr, 0, nullptr, nullptr);
    char* narrow = needed > 0 ? static_cast<char*>(std::malloc(static_cast<std::size_t>(needed))) : nullptr;
    if (marker != nullptr && format_length < sizeof narrow_format && narrow != nullptr &&
        WideCharToMultiByte(CP_ACP, 0, w(text), -1, narrow, needed, nullptr, nullptr) > 0) {
        std::size_t at = static_cast<std::size_t>(marker - format);
        std::memcpy(narrow_format, format, at);
        std::memcpy(narrow_format + at, "%s", 2);
        std::memcpy(narrow_format + at + 2, marker + 3, format_length - at - 3 + 1);
        __ms_fprintf(stderr, narrow_format, narrow);
    } else {
        // The runtime's own fprintf, whatever printf flavour the headers select: %ls is wchar_t.
        __ms_fprintf(stderr, format, reinterpret_cast<const wchar_t*>(text));
    }
    std::free(narrow);
    std::fflush(stderr);
}

void application_path(char16_t* out, std::size_t capacity, const char16_t* path) { text_copy(out, capacity, path); }

void exit_process(int status) { std::exit(status); }

// No process ends by a signal here (get_exit_signal gives 0); the status is the POSIX shell's.
void exit_by_signal(std::uint32_t signal) { std::exit(static_cast<int>(128 + signal)); }

void abort_process() {
    if (IsProcessorFeaturePresent(23 /* PF_FASTFAIL_AVAILABLE */)) {
        // __fastfail(FAST_FAIL_FATAL_APP_EXIT): no handler runs, the status is 0xC0000409.
        asm volatile("int $0x29" : : "c"(7) : "memory");
    }
    TerminateProcess(GetCurrentProcess(), 3);
    for (;;) {
    }
}

const unsigned char* map_attached_data(std::uint64_t location, std::uint64_t size) {
    // The loader mapped the whole image: the range must lie inside it.
    auto* base = reinterpret_cast<const unsigned char*>(GetModuleHandleW(nullptr));
    if (base == nullptr) return nullptr;
    auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    std::uint64_t image_size = nt->OptionalHeader.SizeOfImage;
    if (size == 0 || location + size < location || location + size > image_size) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return nullptr;
    }
    return base + location;
}

}  // namespace pal::os

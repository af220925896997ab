// The benchmark's entry library: run_code returns 0 at once. Two environment variables, set only
// by bench/run outside the timed runs, make it do more:
//   ONEFILE_BENCH_REPORT=FILE  append "child_kb=N parent_kb=N": the peak resident memory of this
//                              process and of the launcher process named in ORBALT_ONEFILE_PARENT
//                              (that one has finished unpacking by now, so its peak is behind it)
//   ONEFILE_BENCH_HOLD=FILE    append the run's ORBALT_ONEFILE_PARENT, ORBALT_ONEFILE_START and
//                              this library's path as three lines, then sleep until FILE is
//                              removed (a live run for other launcher processes to join)
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#define ENTRY_EXPORT extern "C" __attribute__((dllexport))
#else
#include <unistd.h>
#define ENTRY_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

// Peak resident memory in KiB of a process, 0 when it cannot be read.
unsigned long long peak_kb(unsigned long pid) {
#ifdef _WIN32
    HANDLE process = pid == 0 ? GetCurrentProcess()
                              : OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, pid);
    if (process == nullptr) return 0;
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    unsigned long long kb = 0;
    if (K32GetProcessMemoryInfo(process, &counters, sizeof counters)) kb = counters.PeakWorkingSetSize / 1024;
    if (pid != 0) CloseHandle(process);
    return kb;
#else
    char path[64];
    if (pid == 0) std::snprintf(path, sizeof path, "/proc/self/status");
    else std::snprintf(path, sizeof path, "/proc/%lu/status", pid);
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) return 0;
    char line[256];
    unsigned long long kb = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::strtoull(line + 6, nullptr, 10);
    std::fclose(f);
    return kb;
#endif
}

bool exists(const char* path) {
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) return false;
    std::fclose(f);
    return true;
}

void pause_a_little() {
#ifdef _WIN32
    Sleep(20);
#else
    usleep(20000);
#endif
}

}  // namespace

ENTRY_EXPORT int run_code(int, char16_t**, const char16_t* entry_path) {
    const char* report = std::getenv("ONEFILE_BENCH_REPORT");
    const char* hold = std::getenv("ONEFILE_BENCH_HOLD");
    if (report == nullptr && hold == nullptr) return 0;
    const char* parent = std::getenv("ORBALT_ONEFILE_PARENT");
    if (report != nullptr) {
        unsigned long ppid = parent ? std::strtoul(parent, nullptr, 10) : 0;
        if (FILE* f = std::fopen(report, "a")) {
            std::fprintf(f, "child_kb=%llu parent_kb=%llu\n", peak_kb(0), ppid ? peak_kb(ppid) : 0ULL);
            std::fclose(f);
        }
    }
    if (hold != nullptr) {
        const char* start = std::getenv("ORBALT_ONEFILE_START");
        if (FILE* f = std::fopen(hold, "a")) {
            std::fprintf(f, "%s\n%s\n", parent ? parent : "", start ? start : "");
            for (const char16_t* c = entry_path; c != nullptr && *c != 0; ++c)
                std::fputc(*c < 0x80 ? static_cast<int>(*c) : '?', f);   // the bench's paths are ASCII
            std::fputc('\n', f);
            std::fclose(f);
        }
        while (exists(hold)) pause_a_little();
    }
    return 0;
}

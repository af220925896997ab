// An entry library for the end-to-end tests. run_code prints what the launcher gave it and does
// what its arguments ask:
//   --exit N       return N (any 32-bit value; 0x... accepted)
//   --sleep MS     wait that long first
//   --join ARGS..  start the launcher executable (argument 0) again with ARGS and print
//                  "joined=<its exit code>"; the second process should join this run
//   --pid-file F   write this process's id into the file F (written whole, then renamed)
//   --hold FILE    keep FILE (relative to the unpack directory) from being deleted: on Windows a
//                  handle without delete sharing, handed to the parent launcher so that it is
//                  still open while the parent cleans up; elsewhere the file is made immutable
//                  (as root, which permissions do not stop) and its folder read-only
//   --trap MS      handle Ctrl+C (SIGINT natively) itself: when it comes within MS, print
//                  "interrupted!" and return 1 at once. Under Wine, which delivers no console
//                  event, ONEFILE_TEST_CONSOLE_EVENT=MS drives the handler directly that long
//                  after the start
//   --ignore-interrupt  ignore Ctrl+C (SIGINT natively) from here on
//   --close-descriptors natively: close every descriptor above the standard ones, as daemons and
//                  sandboxes do (the run's token among them); nothing on Windows
//   --ignore-signals    natively SIGINT, SIGHUP and SIGTERM ignored from here on; on Windows as
//                  --ignore-interrupt
//   --catch        natively: SIGINT, SIGHUP and SIGTERM handled from here on, each delivery counted
//   --await MS     natively: wait up to MS for a signal that --catch handles; when one comes, wait
//                  300 ms more for a second delivery, print "caught=<number> times=<deliveries>"
//                  and return 100 + number
//   --own-group    natively: make a process group of its own and lead it
//   --helper FILE  natively: start a process that does nothing until a signal ends it (60 s at
//                  most), in the probe's process group, and write its id into FILE
//   --abort        natively: end by SIGABRT, without a core dump of its own
//   --run FILE     natively: print "mode FILE=<octal mode>" of FILE (relative to the unpack
//                  directory), start it without arguments, wait, and print "ran FILE=<status>"
//                  (-1 when it could not be started)
// When everything is done it prints "finished", so a test can tell a child that ended by itself.
// Natively a lone surrogate U+DC80..U+DCFF is printed as the byte it stands for, as the
// launcher's layer hands over bytes that are not UTF-8.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#define PROBE_EXPORT extern "C" __declspec(dllexport)
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
extern char** environ;
#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

std::string utf8(const char16_t* text) {
    std::string out;
    for (; text != nullptr && *text != 0; ++text) {
        char32_t c = *text;
        if (c >= 0xD800 && c <= 0xDBFF && text[1] >= 0xDC00 && text[1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[1] - 0xDC00);
            ++text;
        }
#ifndef _WIN32
        if (c >= 0xDC80 && c <= 0xDCFF) {
            out += char(c - 0xDC00);
            continue;
        }
#endif
        if (c < 0x80) out += char(c);
        else if (c < 0x800) { out += char(0xC0 | (c >> 6)); out += char(0x80 | (c & 0x3F)); }
        else if (c < 0x10000) { out += char(0xE0 | (c >> 12)); out += char(0x80 | ((c >> 6) & 0x3F)); out += char(0x80 | (c & 0x3F)); }
        else { out += char(0xF0 | (c >> 18)); out += char(0x80 | ((c >> 12) & 0x3F)); out += char(0x80 | ((c >> 6) & 0x3F)); out += char(0x80 | (c & 0x3F)); }
    }
    return out;
}

std::string variable(const char* name) {
#ifdef _WIN32
    wchar_t buffer[32768];
    std::wstring wide(name, name + std::char_traits<char>::length(name));
    DWORD n = GetEnvironmentVariableW(wide.c_str(), buffer, 32768);
    if (n == 0 || n >= 32768) return "(unset)";
    return utf8(reinterpret_cast<const char16_t*>(buffer));
#else
    const char* value = std::getenv(name);
    return value ? value : "(unset)";
#endif
}

std::string quote(const std::u16string& arg) {  // Windows rules, for CreateProcessW
    std::string a = utf8(arg.c_str());
    if (!a.empty() && a.find_first_of(" \t\n\v\"") == std::string::npos) return a;
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : a) {
        if (c == '\\') { ++backslashes; continue; }
        out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, '\\');
    return out + "\"";
}

long long start_again(const std::vector<std::u16string>& args) {
#ifdef _WIN32
    std::string line;
    for (const auto& a : args) line += (line.empty() ? "" : " ") + quote(a);
    std::wstring wide_line(MultiByteToWideChar(CP_UTF8, 0, line.c_str(), -1, nullptr, 0), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, line.c_str(), -1, wide_line.data(), int(wide_line.size()));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(reinterpret_cast<const wchar_t*>(args[0].c_str()), wide_line.data(), nullptr, nullptr, TRUE, 0,
                        nullptr, nullptr, &si, &pi))
        return -1;
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
#else
    std::vector<std::string> narrow;
    for (const auto& a : args) narrow.push_back(utf8(a.c_str()));
    for (char& c : narrow[0])
        if (c == '\\') c = '/';
    std::vector<char*> argv;
    for (auto& a : narrow) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#endif
}

void hold(const std::u16string& entry, const std::u16string& relative) {
    std::u16string path = entry.substr(0, entry.find_last_of(u"\\/") + 1) + relative;
#ifdef _WIN32
    HANDLE file = CreateFileW(reinterpret_cast<const wchar_t*>(path.c_str()), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    // A copy of the handle in the parent launcher outlives this process: the file is still open
    // when the parent deletes the unpack directory after the child's end.
    DWORD parent_id = std::strtoul(variable("ORBALT_ONEFILE_PARENT").c_str(), nullptr, 10);
    if (HANDLE parent = OpenProcess(PROCESS_DUP_HANDLE, FALSE, parent_id)) {
        HANDLE copy = nullptr;
        DuplicateHandle(GetCurrentProcess(), file, parent, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS);
        CloseHandle(parent);
    }
#else
    // POSIX removes open files; a directory that cannot be written to stands in for a held file.
    std::string narrow = utf8(path.c_str());
    for (char& c : narrow)
        if (c == '\\') c = '/';
    std::string dir = narrow.substr(0, narrow.find_last_of('/'));
    if (geteuid() == 0) {
        int fd = open(narrow.c_str(), O_RDONLY | O_CLOEXEC);
        int flags = 0;
        if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0) close(fd);
    }
    chmod(dir.c_str(), 0500);
#endif
}

std::atomic<bool> interrupted{false};
std::atomic<int> caught_signal{0};
std::atomic<int> deliveries{0};

#ifdef _WIN32
BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT) return FALSE;
    interrupted = true;
    return TRUE;
}
#else
void on_interrupt(int) { interrupted = true; }

void on_caught(int number) {
    caught_signal = number;
    deliveries.fetch_add(1);
}

void set_handlers(void (*handler)(int)) {
    for (int number : {SIGINT, SIGHUP, SIGTERM}) {
        struct sigaction action {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        sigaction(number, &action, nullptr);
    }
}

// The status of --await: 100 + the signal, or -1 when none came within `ms`.
int await_signal(long ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (caught_signal == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (caught_signal == 0) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::printf("caught=%d times=%d\n", caught_signal.load(), deliveries.load());
    std::fflush(stdout);
    return 100 + caught_signal;
}

void run_file(const std::u16string& entry, const std::u16string& relative) {
    std::string path = utf8((entry.substr(0, entry.find_last_of(u"\\/") + 1) + relative).c_str());
    for (char& c : path)
        if (c == '\\') c = '/';
    const std::string name = utf8(relative.c_str());
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) std::printf("mode %s=%04o\n", name.c_str(), static_cast<unsigned>(st.st_mode & 07777));
    std::fflush(stdout);
    char* argv[] = {path.data(), nullptr};
    pid_t pid;
    int status = 0;
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0 || waitpid(pid, &status, 0) != pid)
        std::printf("ran %s=-1\n", name.c_str());
    else
        std::printf("ran %s=%d\n", name.c_str(), WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    std::fflush(stdout);
}

// A process in the probe's group that waits for its end with no stream of the run held open.
void start_helper(const std::string& file) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
        alarm(60);
        for (;;) pause();
    }
    if (pid < 0) return;
    std::string partial = file + ".partial";
    if (FILE* f = std::fopen(partial.c_str(), "w")) {
        std::fprintf(f, "%ld", static_cast<long>(pid));
        std::fclose(f);
        std::rename(partial.c_str(), file.c_str());
    }
}
#endif

// True when Ctrl+C came within `ms`.
bool trap(long ms) {
#ifdef _WIN32
    SetConsoleCtrlHandler(on_console_event, TRUE);
    if (const char* after = std::getenv("ONEFILE_TEST_CONSOLE_EVENT")) {
        long delay = std::strtol(after, nullptr, 0);
        std::thread([delay] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            on_console_event(CTRL_C_EVENT);
        }).detach();
    }
#else
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
#endif
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!interrupted && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return interrupted;
}

void write_pid(const std::string& file) {
#ifdef _WIN32
    unsigned long id = GetCurrentProcessId();
#else
    unsigned long id = static_cast<unsigned long>(getpid());
#endif
    std::string partial = file + ".partial";
    if (FILE* f = std::fopen(partial.c_str(), "w")) {
        std::fprintf(f, "%lu", id);
        std::fclose(f);
        std::rename(partial.c_str(), file.c_str());
    }
}

}  // namespace

PROBE_EXPORT int run_code(int argc, char16_t** argv, const char16_t* entry_path) {
    std::printf("argc=%d\n", argc);
    for (int i = 0; i < argc; ++i) std::printf("argv[%d]=[%s]\n", i, utf8(argv[i]).c_str());
    std::printf("entry=[%s]\n", utf8(entry_path).c_str());
    for (const char* name : {"ORBALT_ONEFILE_PARENT", "ORBALT_ONEFILE_START", "ORBALT_ONEFILE_TIME_US",
                             "ORBALT_ONEFILE_RANDOM", "ORBALT_ONEFILE_DIRECTORY", "ORBALT_ORIGINAL_ARGV0"})
        std::printf("%s=[%s]\n", name, variable(name).c_str());
    std::fflush(stdout);
    unsigned long long status = 0;
    for (int i = 1; i < argc; ++i) {
        std::u16string arg = argv[i];
        if (arg == u"--exit" && i + 1 < argc) status = std::strtoull(utf8(argv[++i]).c_str(), nullptr, 0);
        else if (arg == u"--sleep" && i + 1 < argc)
            std::this_thread::sleep_for(std::chrono::milliseconds(std::strtol(utf8(argv[++i]).c_str(), nullptr, 0)));
        else if (arg == u"--hold" && i + 1 < argc) hold(entry_path, argv[++i]);
        else if (arg == u"--ignore-interrupt") {
#ifdef _WIN32
            SetConsoleCtrlHandler(nullptr, TRUE);
#else
            signal(SIGINT, SIG_IGN);
#endif
        } else if (arg == u"--trap" && i + 1 < argc) {
            if (trap(std::strtol(utf8(argv[++i]).c_str(), nullptr, 0))) {
                std::printf("interrupted!\n");
                std::fflush(stdout);
                return 1;
            }
        }
        else if (arg == u"--pid-file" && i + 1 < argc) write_pid(utf8(argv[++i]));
        else if (arg == u"--close-descriptors") {
#ifndef _WIN32
            for (int fd = 3; fd < 4096; ++fd) close(fd);
#endif
        }
        else if (arg == u"--ignore-signals") {
#ifdef _WIN32
            SetConsoleCtrlHandler(nullptr, TRUE);
#else
            set_handlers(SIG_IGN);
#endif
        }
#ifndef _WIN32
        else if (arg == u"--catch") set_handlers(on_caught);
        else if (arg == u"--await" && i + 1 < argc) {
            int caught = await_signal(std::strtol(utf8(argv[++i]).c_str(), nullptr, 0));
            if (caught >= 0) return caught;
        } else if (arg == u"--own-group") setpgid(0, 0);
        else if (arg == u"--helper" && i + 1 < argc) start_helper(utf8(argv[++i]));
        else if (arg == u"--run" && i + 1 < argc) run_file(entry_path, argv[++i]);
        else if (arg == u"--abort") {
            struct rlimit none {};
            setrlimit(RLIMIT_CORE, &none);
            std::abort();
        }
#endif
        else if (arg == u"--join") {
            std::vector<std::u16string> again{argv[0]};
            for (++i; i < argc; ++i) again.push_back(argv[i]);
            long long code = start_again(again);
            std::printf("joined=%lld\n", code);
        }
    }
    std::printf("finished\n");
    std::fflush(stdout);
    return static_cast<int>(static_cast<unsigned int>(status));
}

// A plain program for the end-to-end tests of launchers that start a program (--exec), and the
// same program started directly for comparison. It prints what it was given:
//   argc=N, then argv[i]=[...] for i >= 1 (argument 0 differs between the two starts);
//   on Windows tail=[...]: its command line as the system reports it, past its own name;
//   cwd=[...], self=[its own executable], parent=[ORBALT_ONEFILE_PARENT or (unset)]
// and then does what its arguments ask, in order:
//   --exit N        return N (any 32-bit value; 0x... accepted)
//   --sleep MS      wait that long
//   --echo-stdin    copy standard input to standard output as "stdin=[...]"
//   --stderr TEXT   write TEXT and a newline to standard error
//   --trap MS       handle Ctrl+C (SIGINT natively): when it comes within MS, print "interrupted!"
//                   and return 1. Under Wine ONEFILE_TEST_CONSOLE_EVENT=MS drives the handler
//                   directly that long after the start
//   --leave FILE    start a copy of itself that keeps FILE (relative to its own folder) open for
//                   60 s and outlives this process; its id goes to the file named by --pid-file
//   --pid-file F    where --leave writes the id of the process it leaves (whole, then renamed)
//   --start PATH ARGS...  start PATH with ARGS (the rest), wait, print "started=<its exit code>"
// When everything is done it prints "finished".
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

std::atomic<bool> interrupted{false};
std::string pid_file;

#ifdef _WIN32
using native_char = wchar_t;

std::string utf8(const wchar_t* text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring wide(const std::string& text) {
    int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring out(n > 0 ? n - 1 : 0, L'\0');
    if (n > 1) MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), n);
    return out;
}

// The command line past argument 0, as the C runtime finds argument 0's end.
std::wstring tail() {
    const wchar_t* p = GetCommandLineW();
    if (*p == L'"') {
        ++p;
        while (*p != 0 && *p != L'"') ++p;
        if (*p == L'"') ++p;
    } else {
        while (*p != 0 && *p != L' ' && *p != L'\t') ++p;
    }
    return p;
}

std::string self() {
    wchar_t buffer[32768];
    DWORD n = GetModuleFileNameW(nullptr, buffer, 32768);
    return n == 0 || n >= 32768 ? "" : utf8(buffer);
}

std::string cwd() {
    wchar_t buffer[32768];
    DWORD n = GetCurrentDirectoryW(32768, buffer);
    return n == 0 || n >= 32768 ? "" : utf8(buffer);
}

std::string variable(const char* name) {
    wchar_t buffer[32768];
    DWORD n = GetEnvironmentVariableW(wide(name).c_str(), buffer, 32768);
    return n == 0 || n >= 32768 ? "(unset)" : utf8(buffer);
}

BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT) return FALSE;
    interrupted = true;
    return TRUE;
}

void arm_trap() {
    SetConsoleCtrlHandler(on_console_event, TRUE);
    if (const char* after = std::getenv("ONEFILE_TEST_CONSOLE_EVENT")) {
        long delay = std::strtol(after, nullptr, 0);
        std::thread([delay] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            on_console_event(CTRL_C_EVENT);
        }).detach();
    }
}

std::wstring quote(const std::wstring& a) {
    if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : a) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, L'\\');
    return out + L"\"";
}

// Starts `args` (program first); waits when `wait`. Gives the exit code, or the process id when
// not waiting; -1 when it cannot start.
long long start(const std::vector<std::wstring>& args, bool wait) {
    std::wstring line;
    for (const auto& a : args) line += (line.empty() ? L"" : L" ") + quote(a);
    // A start that is waited for shares the streams; what is left behind holds none of them.
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (wait) {
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    }
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(args[0].c_str(), line.data(), nullptr, nullptr, wait ? TRUE : FALSE,
                        wait ? 0 : CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
        return -1;
    CloseHandle(pi.hThread);
    long long result = pi.dwProcessId;
    if (wait) {
        WaitForSingleObject(pi.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        result = code;
    }
    CloseHandle(pi.hProcess);
    return result;
}

void keep_open(const std::string& path, long ms) {
    HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    Sleep(static_cast<DWORD>(ms));
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
}

std::string echo_stdin() {
    std::string all;
    char buffer[4096];
    DWORD n = 0;
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    while (ReadFile(in, buffer, sizeof buffer, &n, nullptr) && n > 0) all.append(buffer, n);
    return all;
}
#else
using native_char = char;

std::string utf8(const char* text) { return text; }
std::string wide(const std::string& text) { return text; }

std::string self() {
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n < 0 ? "" : std::string(buffer, static_cast<std::size_t>(n));
}

std::string cwd() {
    char buffer[PATH_MAX];
    return getcwd(buffer, sizeof buffer) != nullptr ? buffer : "";
}

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "(unset)";
}

void on_interrupt(int) { interrupted = true; }

void arm_trap() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
}

long long start(const std::vector<std::string>& args, bool wait) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!wait) {
        // What is left behind holds none of the run's streams, as a daemon would.
        for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    }
    pid_t pid;
    int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return -1;
    if (!wait) return pid;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void keep_open(const std::string& path, long ms) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    if (fd >= 0) close(fd);
}

std::string echo_stdin() {
    std::string all;
    char buffer[4096];
    ssize_t n;
    while ((n = read(0, buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<std::size_t>(n));
    return all;
}
#endif

void write_pid(long long id) {
    if (pid_file.empty()) return;
    std::string partial = pid_file + ".partial";
    if (FILE* f = std::fopen(partial.c_str(), "w")) {
        std::fprintf(f, "%lld", id);
        std::fclose(f);
        std::rename(partial.c_str(), pid_file.c_str());
    }
}

int run(int argc, native_char** argv) {
    // The copy that --leave starts: hold the file, print nothing.
    if (argc == 4 && utf8(argv[1]) == "--keep-open") {
        keep_open(utf8(argv[2]), std::strtol(utf8(argv[3]).c_str(), nullptr, 0));
        return 0;
    }
    std::printf("argc=%d\n", argc);
    for (int i = 1; i < argc; ++i) std::printf("argv[%d]=[%s]\n", i, utf8(argv[i]).c_str());
#ifdef _WIN32
    std::printf("tail=[%s]\n", utf8(tail().c_str()).c_str());
#endif
    std::printf("cwd=[%s]\nself=[%s]\nparent=[%s]\n", cwd().c_str(), self().c_str(),
                variable("ORBALT_ONEFILE_PARENT").c_str());
    std::fflush(stdout);
    unsigned long long status = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = utf8(argv[i]);
        const bool has_value = i + 1 < argc;
        if (arg == "--exit" && has_value) status = std::strtoull(utf8(argv[++i]).c_str(), nullptr, 0);
        else if (arg == "--sleep" && has_value)
            std::this_thread::sleep_for(std::chrono::milliseconds(std::strtol(utf8(argv[++i]).c_str(), nullptr, 0)));
        else if (arg == "--echo-stdin") std::printf("stdin=[%s]\n", echo_stdin().c_str());
        else if (arg == "--stderr" && has_value) std::fprintf(stderr, "%s\n", utf8(argv[++i]).c_str());
        else if (arg == "--pid-file" && has_value) pid_file = utf8(argv[++i]);
        else if (arg == "--trap" && has_value) {
            arm_trap();
            auto end = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(std::strtol(utf8(argv[++i]).c_str(), nullptr, 0));
            while (!interrupted && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (interrupted) {
                std::printf("interrupted!\n");
                std::fflush(stdout);
                return 1;
            }
        } else if (arg == "--leave" && has_value) {
            std::string me = self();
            std::string folder = me.substr(0, me.find_last_of("\\/") + 1);
            write_pid(start({wide(me), wide("--keep-open"), wide(folder + utf8(argv[++i])), wide("60000")}, false));
        } else if (arg == "--start" && has_value) {
            std::vector<std::basic_string<native_char>> args;
            for (++i; i < argc; ++i) args.push_back(argv[i]);
            std::printf("started=%lld\n", start(args, true));
        }
        std::fflush(stdout);
    }
    std::printf("finished\n");
    std::fflush(stdout);
    return static_cast<int>(static_cast<unsigned int>(status));
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) { return run(argc, argv); }
#else
int main(int argc, char** argv) { return run(argc, argv); }
#endif

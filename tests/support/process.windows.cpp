// Running programs for the tests on Windows (and under Wine): CreateProcessW with pipes for the
// three standard streams, an edited copy of the environment, and a job object so that a timeout
// ends the program together with every process it started.
#include "process.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cwctype>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace test {
namespace {

// Starts a program with CreateProcessW and gathers its output and exit code. start_program turns
// the UTF-8 arguments and environment into one quoted command line and one block, creates the
// process suspended, puts it in a job and lets it run; three threads then serve its pipes. The
// returned handle is a pointer to the heap object they share. wait_program waits until the
// deadline, ends the job if needed, joins the threads, closes the handles and deletes the object,
// so the other functions may use a handle only before that.
std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// One argument as CommandLineToArgvW (and the runtime's start-up) will read it back.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    // Without blanks or quotes, backslashes are read literally and the text can stand as it is. An
    // empty argument needs its quotes, or it would vanish from the line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count as escapes only before a quote, so there they are doubled and one more
        // escapes the quote itself: one backslash and a quote become three backslashes and a
        // quote. Elsewhere they are copied unchanged.
        if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
        else line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    // Doubled because the closing quote follows; a single trailing backslash would escape it and
    // run this argument into the next.
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

// Windows ignores case in variable names, so a change to PATH must also replace an entry spelled
// Path.
bool same_name(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::towupper(a[i]) != std::towupper(b[i])) return false;
    return true;
}

// The current environment with the changes applied, as a CREATE_UNICODE_ENVIRONMENT block.
std::wstring environment_block(const run_options& options) {
    std::vector<std::wstring> entries;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p != 0; p += wcslen(p) + 1) entries.emplace_back(p);
        FreeEnvironmentStringsW(block);
    }
    for (const auto& [name8, value8] : options.env) {
        std::wstring name = widen(name8);
        auto has_name = [&](const std::wstring& entry) {
            // Entries like "=C:=C:\dir" keep their leading '=' as part of the name.
            std::size_t eq = entry.find(L'=', 1);
            return eq != std::wstring::npos && same_name(entry.substr(0, eq), name);
        };
        entries.erase(std::remove_if(entries.begin(), entries.end(), has_name), entries.end());
        if (value8) entries.push_back(name + L"=" + widen(*value8));
    }
    std::wstring block;
    for (const auto& entry : entries) {
        block += entry;
        block += L'\0';
    }
    // Each entry brings its own zero and one more ends the block; with no entries the block still
    // needs two zeros.
    if (entries.empty()) block += L'\0';
    block += L'\0';
    return block;
}

struct started {
    HANDLE process = nullptr;
    // Null when the job could not be created or the process not assigned to it; end_tree then ends
    // only the process itself.
    HANDLE job = nullptr;
    DWORD pid = 0;
    std::thread out_reader, err_reader, in_writer;
    std::atomic<int> readers_running{2};
    std::string out, err;
    std::chrono::steady_clock::time_point deadline;
};

void drain(HANDLE pipe, std::string* into, std::atomic<int>* running) {
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(pipe, chunk, sizeof chunk, &got, nullptr) && got > 0) into->append(chunk, got);
    CloseHandle(pipe);
    running->fetch_sub(1);
}

void feed(HANDLE pipe, std::string input) {
    std::size_t done = 0;
    while (done < input.size()) {
        DWORD wrote = 0;
        // Pieces of at most 65536 bytes keep the length within a DWORD; 200000 bytes go out as
        // three full pieces and one of 3392.
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(input.size() - done, 1 << 16));
        if (!WriteFile(pipe, input.data() + done, chunk, &wrote, nullptr)) break;
        done += wrote;
    }
    CloseHandle(pipe);
}

// Pipes and the process start under one lock, so no other start's inheritable pipe ends leak
// into this child (and keep its streams open after it has ended).
std::mutex start_lock;

bool running_under_wine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

void end_tree(started* s, UINT status) {
    if (s->job == nullptr || !TerminateJobObject(s->job, status)) TerminateProcess(s->process, status);
}

}  // namespace

running start_program(const std::string& program, const std::vector<std::string>& args,
                      const run_options& options) {
    std::wstring application = widen(program);
    std::wstring line;
    append_quoted(line, application);
    if (options.raw_arguments) {
        line += widen(*options.raw_arguments);
    } else {
        for (const auto& arg : args) {
            line += L' ';
            append_quoted(line, widen(arg));
        }
    }
    std::wstring env = environment_block(options);
    std::wstring cwd = widen(options.cwd);

    auto* s = new started;
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE in_read, in_write, out_read, out_write, err_read, err_write;
    PROCESS_INFORMATION pi{};
    {
        std::lock_guard<std::mutex> hold(start_lock);
        if (!CreatePipe(&in_read, &in_write, &inheritable, 0) || !CreatePipe(&out_read, &out_write, &inheritable, 0) ||
            !CreatePipe(&err_read, &err_write, &inheritable, 0))
            throw std::runtime_error("CreatePipe failed");
        SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);

        // No fault dialog or debugger for a program that crashes; the child inherits the mode.
        SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = in_read;
        si.hStdOutput = out_write;
        si.hStdError = err_write;
        BOOL ok = CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE,
                                 CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED, env.data(),
                                 cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
        DWORD error = GetLastError();
        CloseHandle(in_read);
        CloseHandle(out_write);
        CloseHandle(err_write);
        if (!ok) {
            CloseHandle(in_write);
            CloseHandle(out_read);
            CloseHandle(err_read);
            delete s;
            throw std::runtime_error("CreateProcessW failed for " + program + " (error " + std::to_string(error) +
                                     ")");
        }
    }
    s->process = pi.hProcess;
    s->pid = pi.dwProcessId;
    s->job = CreateJobObjectW(nullptr, nullptr);
    if (s->job != nullptr && !AssignProcessToJobObject(s->job, pi.hProcess)) {
        CloseHandle(s->job);
        s->job = nullptr;
    }
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);

    s->deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<long long>(options.timeout_seconds * 1000));
    s->out_reader = std::thread(drain, out_read, &s->out, &s->readers_running);
    s->err_reader = std::thread(drain, err_read, &s->err, &s->readers_running);
    s->in_writer = std::thread(feed, in_write, options.input);
    return running{reinterpret_cast<std::intptr_t>(s)};
}

run_result wait_program(running which) {
    auto* s = reinterpret_cast<started*>(which.id);
    run_result result;
    auto left_ms = [&] {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(s->deadline - std::chrono::steady_clock::now());
        // Clamped at 0, because a negative rest would turn into a huge DWORD: -1 would be
        // 0xFFFFFFFF, which is INFINITE.
        return static_cast<DWORD>(std::max<long long>(left.count(), 0));
    };
    bool timed_out = WaitForSingleObject(s->process, left_ms()) == WAIT_TIMEOUT;
    if (timed_out) {
        end_tree(s, 0xFFFFFFFF);
        // Termination is only requested by end_tree; this waits until it is complete.
        WaitForSingleObject(s->process, INFINITE);
    }
    // Processes the program left behind may still hold its streams; they get until the deadline.
    while (s->readers_running.load() > 0 && left_ms() > 0) Sleep(5);
    // The program has ended by now, but the job still reaches its descendants; ending them closes
    // the write ends, so the joins below can return.
    if (s->readers_running.load() > 0) end_tree(s, 0xFFFFFFFF);
    s->out_reader.join();
    s->err_reader.join();
    s->in_writer.join();

    DWORD code = 0xFFFFFFFF;
    // The code keeps all 32 bits, so a crash shows as its exception code, for example 0xC0000005
    // for an access violation.
    if (!timed_out && !GetExitCodeProcess(s->process, &code)) code = 0xFFFFFFFF;
    result.status = code;
    result.out = std::move(s->out);
    result.err = std::move(s->err);
    CloseHandle(s->process);
    // The job has no kill-on-close limit, so closing it does not end descendants that have already
    // let go of the streams.
    if (s->job != nullptr) CloseHandle(s->job);
    delete s;
    return result;
}

bool send_signal_to_group(running, const std::string&) { return false; }

bool send_terminal_interrupt(running) { return false; }

bool send_signal(running which, const std::string& name) {
    auto* s = reinterpret_cast<started*>(which.id);
    // Wine delivers no console control events to other processes.
    if (running_under_wine()) return false;
    // Names other than BREAK, TERM and HUP among them, are sent as Ctrl+C.
    DWORD event = name == "INT" ? CTRL_C_EVENT : name == "BREAK" ? CTRL_BREAK_EVENT : CTRL_C_EVENT;
    // Join the program's console for the moment of the event, and let it pass by ourselves.
    FreeConsole();
    if (!AttachConsole(s->pid)) return false;
    SetConsoleCtrlHandler(nullptr, TRUE);
    // Group 0 means every process on the console, which includes this one while it is attached.
    BOOL sent = GenerateConsoleCtrlEvent(event, 0);
    FreeConsole();
    // The event is handled on another thread, so Ctrl+C stays ignored a little longer before the
    // setting is restored.
    Sleep(100);
    SetConsoleCtrlHandler(nullptr, FALSE);
    AttachConsole(ATTACH_PARENT_PROCESS);
    return sent != FALSE;
}

bool kill_process_id(std::uint32_t id) {
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id);
    if (process == nullptr) return false;
    // TerminateProcess returns before the process is gone, so success also needs the wait, which
    // is why SYNCHRONIZE is requested above.
    bool ended = TerminateProcess(process, 1) != FALSE && WaitForSingleObject(process, 10000) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

bool process_running(std::uint32_t id) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, id);
    if (process == nullptr) return false;
    bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
}

std::uint32_t process_id(running which) { return reinterpret_cast<started*>(which.id)->pid; }

}  // namespace test

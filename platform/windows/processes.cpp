// Processes on Windows: the own identity and command line, start, waits, exit codes,
// termination, and the image paths of the own and other processes.
#include "win32.h"

#include <psapi.h>
#include <tlhelp32.h>
#include <shellapi.h>

#include <cstring>

namespace pal::os {

std::uint32_t get_current_process_id() { return GetCurrentProcessId(); }

const char16_t* get_command_line() { return reinterpret_cast<const char16_t*>(GetCommandLineW()); }

char16_t** command_line_to_argv(const char16_t* command_line, int* count) {
    return reinterpret_cast<char16_t**>(CommandLineToArgvW(w(command_line), count));
}

std::uint32_t get_module_file_name(char16_t* buffer, std::uint32_t size) {
    std::uint32_t n = GetModuleFileNameW(nullptr, w(buffer), size);
    if (n >= size && size > 0) {
        // Cut short. Older systems (and Wine) leave the buffer without terminator; terminate it
        // as current Windows does, so the cut text can never be read past its end.
        buffer[size - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    return n;
}

handle get_std_handle(std::int32_t which) { return GetStdHandle(static_cast<DWORD>(which)); }

bool create_process(const char16_t* application, char16_t* command_line, bool inherit_handles,
                    std::uint32_t creation_flags, const startup_info* startup,
                    process_information* info) {
    STARTUPINFOW si;
    std::memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    if (startup != nullptr) {
        si.dwFlags = startup->flags;
        si.hStdInput = startup->std_input;
        si.hStdOutput = startup->std_output;
        si.hStdError = startup->std_error;
    }
    PROCESS_INFORMATION pi;
    std::memset(&pi, 0, sizeof pi);
    BOOL ok = CreateProcessW(w(application), w(command_line), nullptr, nullptr, inherit_handles ? TRUE : FALSE,
                             creation_flags, nullptr, nullptr, &si, &pi);
    if (!ok) return false;
    if (info != nullptr) {
        info->process = pi.hProcess;
        info->thread = pi.hThread;
        info->process_id = pi.dwProcessId;
        info->thread_id = pi.dwThreadId;
    }
    return true;
}

std::uint32_t wait_for_single_object(handle object, std::uint32_t milliseconds) {
    return WaitForSingleObject(object, milliseconds);
}

bool get_exit_code_process(handle process, std::uint32_t* exit_code) {
    DWORD code = 0;
    if (!GetExitCodeProcess(process, &code)) return false;
    if (exit_code != nullptr) *exit_code = code;
    return true;
}

bool terminate_process(handle process, std::uint32_t exit_code) {
    return TerminateProcess(process, exit_code) != FALSE;
}

// A Windows process ends with its exit code and nothing else.
std::uint32_t get_exit_signal(handle) { return 0; }

bool close_handle(handle object) {
    if (object == nullptr || object == invalid_handle()) {
        // INVALID_HANDLE_VALUE is also the current process's pseudo handle, which CloseHandle
        // would accept; neither is a handle the launcher owns.
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return CloseHandle(object) != FALSE;
}

handle open_process(std::uint32_t desired_access, bool inherit_handle, std::uint32_t process_id) {
    return OpenProcess(desired_access, inherit_handle ? TRUE : FALSE, process_id);
}

std::uint32_t get_module_file_name_ex(handle process, char16_t* buffer, std::uint32_t size) {
    std::uint32_t n = K32GetModuleFileNameExW(process, nullptr, w(buffer), size);
    if (n >= size && size > 0) {
        // Cut short: systems differ in the count they report and in the terminator; the result
        // is always size - 1 units and a terminator.
        buffer[size - 1] = 0;
        return size - 1;
    }
    return n;
}

bool get_process_start_time(std::uint32_t process_id, std::uint64_t* file_time) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
    if (process == nullptr) return false;
    FILETIME created{}, exited{}, kernel{}, user{};
    BOOL ok = GetProcessTimes(process, &created, &exited, &kernel, &user);
    DWORD error = GetLastError();
    CloseHandle(process);
    if (!ok) {
        SetLastError(error);
        return false;
    }
    *file_time = (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
    return true;
}

handle create_process_group() {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    // A program may still start a process outside the job when it asks to (as browsers and
    // installers do); without this such a start would fail.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (job != nullptr) SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    return job;
}

bool add_to_process_group(handle group, const process_information* info) {
    bool ok = group != nullptr && AssignProcessToJobObject(group, info->process) != FALSE;
    DWORD error = GetLastError();
    ResumeThread(info->thread);
    SetLastError(error);
    return ok;
}

bool process_group_active(handle group) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    if (!QueryInformationJobObject(group, JobObjectBasicAccountingInformation, &accounting, sizeof accounting, nullptr))
        return false;
    return accounting.ActiveProcesses > 0;
}

void end_process_group(handle group, bool kill) {
    if (kill) TerminateJobObject(group, 0);
}

bool get_parent_process_id(std::uint32_t* process_id) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    DWORD self = GetCurrentProcessId();
    bool found = false;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID != self) continue;
        *process_id = entry.th32ParentProcessID;
        found = true;
        break;
    }
    CloseHandle(snapshot);
    if (!found) SetLastError(ERROR_NOT_FOUND);
    return found;
}

}  // namespace pal::os

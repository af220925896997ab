// The platform layer on Windows: each operation is the Win32 call of the same name, behind the
// test seam. Text crosses as UTF-16 (char16_t and wchar_t have the same layout here).
#ifndef PSAPI_VERSION
#define PSAPI_VERSION 2   // K32GetModuleFileNameExW from kernel32, not psapi.dll
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <psapi.h>
#include <shellapi.h>
#include <shlobj.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pal.h"
#include "pal_seam.h"
#include "text.h"

// AddDllDirectory is declared by the headers only for newer Windows versions.
extern "C" __declspec(dllimport) void* WINAPI AddDllDirectory(PCWSTR new_directory);

namespace pal {
namespace {

const wchar_t* w(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }
wchar_t* w(char16_t* text) { return reinterpret_cast<wchar_t*>(text); }

// Counts the call of `which`; when the seam injects an error, sets it as the last error and
// returns true, and the caller returns its failure value.
bool injected(op which) {
    std::uint32_t error = seam::enter(which);
    if (error == 0) return false;
    SetLastError(error);
    return true;
}

// GetFinalPathNameByHandleW as the logic finds it: counted and injectable as its own operation.
using real_final_path_function = DWORD(WINAPI*)(HANDLE, LPWSTR, DWORD, DWORD);
std::atomic<real_final_path_function> real_final_path{nullptr};

std::uint32_t final_path_wrapper(handle file, char16_t* buffer, std::uint32_t size, std::uint32_t flags) {
    if (injected(op::get_final_path_name)) return 0;
    real_final_path_function real = real_final_path.load();
    if (real == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return 0;
    }
    return real(file, w(buffer), size, flags);
}

// The console handler the logic registered, behind the one trampoline the system sees.
std::atomic<console_handler> current_handler{nullptr};

BOOL WINAPI console_trampoline(DWORD event) {
    console_handler routine = current_handler.load();
    return routine != nullptr && routine(event) != 0 ? TRUE : FALSE;
}

}  // namespace

// ---- process identity and start -----------------------------------------------------------------

std::uint32_t get_current_process_id() {
    if (injected(op::get_current_process_id)) return 0;
    if (values().has_process_id) return values().process_id;
    return GetCurrentProcessId();
}

const char16_t* get_command_line() {
    if (injected(op::get_command_line)) return nullptr;
    return reinterpret_cast<const char16_t*>(GetCommandLineW());
}

char16_t** command_line_to_argv(const char16_t* command_line, int* count) {
    if (injected(op::command_line_to_argv)) return nullptr;
    return reinterpret_cast<char16_t**>(CommandLineToArgvW(w(command_line), count));
}

std::uint32_t get_module_file_name(char16_t* buffer, std::uint32_t size) {
    if (injected(op::get_module_file_name)) return 0;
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

handle get_std_handle(std::int32_t which) {
    if (injected(op::get_std_handle)) return invalid_handle();
    return GetStdHandle(static_cast<DWORD>(which));
}

bool create_process(const char16_t* application, char16_t* command_line, bool inherit_handles,
                    std::uint32_t creation_flags, const startup_info* startup,
                    process_information* info) {
    if (injected(op::create_process)) return false;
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
    if (injected(op::wait_for_single_object)) return wait_failed;
    return WaitForSingleObject(object, milliseconds);
}

bool get_exit_code_process(handle process, std::uint32_t* exit_code) {
    if (injected(op::get_exit_code_process)) return false;
    DWORD code = 0;
    if (!GetExitCodeProcess(process, &code)) return false;
    if (exit_code != nullptr) *exit_code = code;
    return true;
}

bool terminate_process(handle process, std::uint32_t exit_code) {
    if (injected(op::terminate_process)) return false;
    return TerminateProcess(process, exit_code) != FALSE;
}

bool close_handle(handle object) {
    if (injected(op::close_handle)) return false;
    if (object == nullptr || object == invalid_handle()) {
        // INVALID_HANDLE_VALUE is also the current process's pseudo handle, which CloseHandle
        // would accept; neither is a handle the launcher owns.
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return CloseHandle(object) != FALSE;
}

// ---- other processes ----------------------------------------------------------------------------

handle open_process(std::uint32_t desired_access, bool inherit_handle, std::uint32_t process_id) {
    if (injected(op::open_process)) return nullptr;
    return OpenProcess(desired_access, inherit_handle ? TRUE : FALSE, process_id);
}

std::uint32_t get_module_file_name_ex(handle process, char16_t* buffer, std::uint32_t size) {
    if (injected(op::get_module_file_name_ex)) return 0;
    std::uint32_t n = K32GetModuleFileNameExW(process, nullptr, w(buffer), size);
    if (n >= size && size > 0) {
        // Cut short: systems differ in the count they report and in the terminator; the result
        // is always size - 1 units and a terminator.
        buffer[size - 1] = 0;
        return size - 1;
    }
    return n;
}

// ---- environment --------------------------------------------------------------------------------

std::uint32_t get_environment_variable(const char16_t* name, char16_t* buffer, std::uint32_t size) {
    if (injected(op::get_environment_variable)) return 0;
    return GetEnvironmentVariableW(w(name), w(buffer), size);
}

bool set_environment_variable(const char16_t* name, const char16_t* value) {
    if (injected(op::set_environment_variable)) return false;
    // Windows keeps at most 32766 units of a value (a 16-bit byte count with its terminator) and
    // refuses longer ones; Wine would store them cut short and report success.
    if (value != nullptr && text_length(value) > 32766) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    return SetEnvironmentVariableW(w(name), value != nullptr ? w(value) : nullptr) != FALSE;
}

// ---- files and directories ----------------------------------------------------------------------

handle create_file(const char16_t* path, std::uint32_t desired_access, std::uint32_t share_mode,
                   std::uint32_t creation_disposition, std::uint32_t flags_and_attributes) {
    if (injected(op::create_file)) return invalid_handle();
    return CreateFileW(w(path), desired_access, share_mode, nullptr, creation_disposition, flags_and_attributes,
                       nullptr);
}

bool write_file(handle file, const void* data, std::uint32_t size, std::uint32_t* written) {
    if (injected(op::write_file)) {
        if (written != nullptr) *written = 0;
        return false;
    }
    DWORD done = 0;
    BOOL ok = WriteFile(file, data, size, &done, nullptr);
    if (written != nullptr) *written = done;
    return ok != FALSE;
}

bool create_directory(const char16_t* path) {
    if (injected(op::create_directory)) return false;
    return CreateDirectoryW(w(path), nullptr) != FALSE;
}

std::uint32_t get_file_attributes(const char16_t* path) {
    if (injected(op::get_file_attributes)) return invalid_file_attributes;
    return GetFileAttributesW(w(path));
}

std::uint32_t get_full_path_name(const char16_t* path, std::uint32_t size, char16_t* buffer) {
    if (injected(op::get_full_path_name)) return 0;
    return GetFullPathNameW(w(path), size, w(buffer), nullptr);
}

std::uint32_t get_short_path_name(const char16_t* path, char16_t* buffer, std::uint32_t size) {
    if (injected(op::get_short_path_name)) return 0;
    return GetShortPathNameW(w(path), w(buffer), size);
}

std::uint32_t get_temp_path(std::uint32_t size, char16_t* buffer) {
    if (injected(op::get_temp_path)) return 0;
    const char16_t* chosen = values().temp_path;
    if (chosen == nullptr) {
        // Asked into a buffer of its own, so that a buffer too small stays untouched (some
        // systems clear it).
        static char16_t system_answer[32768];
        std::uint32_t n = GetTempPathW(32768, w(system_answer));
        if (n == 0 || n >= 32768) return n;
        chosen = system_answer;
    }
    auto n = static_cast<std::uint32_t>(text_length(chosen));
    if (buffer == nullptr || size < n + 1) return n + 1;
    std::memcpy(buffer, chosen, (n + 1) * sizeof(char16_t));
    return n;
}

// ---- known folders and the shell ----------------------------------------------------------------

std::int32_t sh_get_folder_path(std::int32_t csidl, char16_t* buffer) {
    if (std::uint32_t error = seam::enter(op::sh_get_folder_path); error != 0) {
        SetLastError(error);
        return HRESULT_FROM_WIN32(error);
    }
    const char16_t* chosen = csidl == csidl_profile        ? values().profile_folder
                             : csidl == csidl_local_appdata ? values().local_appdata
                                                            : nullptr;
    if (chosen == nullptr) return SHGetFolderPathW(nullptr, csidl, nullptr, 0, w(buffer));
    std::size_t n = text_length(chosen);
    if (n + 1 > max_path) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, chosen, (n + 1) * sizeof(char16_t));
    return s_ok;
}

int sh_file_operation(file_operation* operation) {
    if (std::uint32_t error = seam::enter(op::sh_file_operation); error != 0) {
        SetLastError(error);
        return static_cast<int>(error);
    }
    SHFILEOPSTRUCTW request;
    std::memset(&request, 0, sizeof request);
    request.hwnd = nullptr;
    request.wFunc = operation->func;
    request.pFrom = w(operation->from);
    request.pTo = w(operation->to);
    request.fFlags = operation->flags;
    request.fAnyOperationsAborted = operation->any_operations_aborted ? TRUE : FALSE;
    request.hNameMappings = nullptr;
    request.lpszProgressTitle = w(operation->progress_title);
    int result = SHFileOperationW(&request);
    operation->any_operations_aborted = request.fAnyOperationsAborted != FALSE;
    return result;
}

// ---- module loading -----------------------------------------------------------------------------

bool set_dll_directory(const char16_t* path) {
    if (injected(op::set_dll_directory)) return false;
    return SetDllDirectoryW(w(path)) != FALSE;
}

void* add_dll_directory(const char16_t* path) {
    if (injected(op::add_dll_directory)) return nullptr;
    return AddDllDirectory(w(path));
}

module load_library_ex(const char16_t* path, std::uint32_t flags) {
    if (injected(op::load_library_ex)) return nullptr;
    return LoadLibraryExW(w(path), nullptr, flags);
}

void* get_proc_address(module from, const char* name) {
    if (injected(op::get_proc_address)) return nullptr;
    FARPROC found = GetProcAddress(static_cast<HMODULE>(from), name);
    if (found == nullptr) return nullptr;
    // The final-path lookup goes through a wrapper, so that it is counted and can be failed
    // like every other operation.
    if (name != nullptr && reinterpret_cast<std::uintptr_t>(name) > 0xFFFF &&
        std::strcmp(name, "GetFinalPathNameByHandleW") == 0 && from == GetModuleHandleW(L"kernel32.dll")) {
        real_final_path.store(reinterpret_cast<real_final_path_function>(reinterpret_cast<void*>(found)));
        final_path_function wrapper = final_path_wrapper;
        return reinterpret_cast<void*>(wrapper);
    }
    return reinterpret_cast<void*>(found);
}

module get_module_handle_a(const char* name) {
    if (injected(op::get_module_handle_a)) return nullptr;
    return GetModuleHandleA(name);
}

// ---- console control events ---------------------------------------------------------------------

bool set_console_ctrl_handler(console_handler routine, bool add) {
    if (injected(op::set_console_ctrl_handler)) return false;
    if (routine == nullptr) return SetConsoleCtrlHandler(nullptr, add ? TRUE : FALSE) != FALSE;
    if (!add) {
        if (current_handler.load() != routine) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        if (!SetConsoleCtrlHandler(console_trampoline, FALSE)) return false;
        current_handler.store(nullptr);
        return true;
    }
    console_handler previous = current_handler.exchange(routine);
    if (previous != nullptr) return true;   // the trampoline is registered already
    if (SetConsoleCtrlHandler(console_trampoline, TRUE)) return true;
    current_handler.store(nullptr);
    return false;
}

// ---- time and counters --------------------------------------------------------------------------

std::uint64_t get_system_time_as_file_time() {
    if (injected(op::get_system_time_as_file_time)) return 0;
    if (values().has_system_time) return values().system_time;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return static_cast<std::uint64_t>(now.dwLowDateTime) | (static_cast<std::uint64_t>(now.dwHighDateTime) << 32);
}

bool query_performance_counter(std::int64_t* counter) {
    if (injected(op::query_performance_counter)) return false;
    if (values().has_performance_counter) {
        *counter = values().performance_counter;
        return true;
    }
    LARGE_INTEGER value;
    if (!QueryPerformanceCounter(&value)) return false;
    *counter = value.QuadPart;
    return true;
}

void sleep(std::uint32_t milliseconds) {
    if (injected(op::sleep)) return;
    Sleep(milliseconds);
}

// ---- errors -------------------------------------------------------------------------------------

std::uint32_t get_last_error() { return GetLastError(); }

std::uint32_t format_message(std::uint32_t flags, std::uint32_t code, std::uint32_t language, char** text) {
    if (injected(op::format_message)) {
        if ((flags & format_message_allocate_buffer) != 0 && text != nullptr) *text = nullptr;
        return 0;
    }
    return FormatMessageA(flags, nullptr, code, language, reinterpret_cast<LPSTR>(text), 0, nullptr);
}

// ---- runtime library ----------------------------------------------------------------------------

void* heap_alloc(std::size_t size) {
    if (injected(op::heap_alloc)) return nullptr;
    return std::malloc(size);
}

void heap_free(void* block) { std::free(block); }

void release_pages(const void* address, std::size_t size) {
    if (injected(op::release_pages)) return;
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

void exit_process(int status) { std::exit(status); }

void abort_process() {
    if (IsProcessorFeaturePresent(23 /* PF_FASTFAIL_AVAILABLE */)) {
        // __fastfail(FAST_FAIL_FATAL_APP_EXIT): no handler runs, the status is 0xC0000409.
        asm volatile("int $0x29" : : "c"(7) : "memory");
    }
    TerminateProcess(GetCurrentProcess(), 3);
    for (;;) {
    }
}

}  // namespace pal

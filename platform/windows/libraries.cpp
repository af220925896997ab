// Libraries on Windows: the loader's calls, and GetFinalPathNameByHandleW as found in kernel32.
#include "win32.h"

#include <atomic>
#include <cstdint>
#include <cstring>

// AddDllDirectory is declared by the headers only for newer Windows versions.
extern "C" __declspec(dllimport) void* WINAPI AddDllDirectory(PCWSTR new_directory);

namespace pal::os {
namespace {

// GetFinalPathNameByHandleW as get_proc_address last found it.
using real_final_path_function = DWORD(WINAPI*)(HANDLE, LPWSTR, DWORD, DWORD);
// Atomic, so one thread can look the function up while another calls it. It stays null until
// get_proc_address has found it.
std::atomic<real_final_path_function> real_final_path{nullptr};

}  // namespace

// Works only after get_proc_address has found the function in kernel32; before that it returns 0
// with ERROR_PROC_NOT_FOUND.
std::uint32_t get_final_path_name(handle file, char16_t* buffer, std::uint32_t size, std::uint32_t flags) {
    real_final_path_function real = real_final_path.load();
    if (real == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return 0;
    }
    return real(file, w(buffer), size, flags);
}

bool set_dll_directory(const char16_t* path) { return SetDllDirectoryW(w(path)) != FALSE; }

void* add_dll_directory(const char16_t* path) { return AddDllDirectory(w(path)); }

module load_library_ex(const char16_t* path, std::uint32_t flags) {
    return LoadLibraryExW(w(path), nullptr, flags);
}

void* get_proc_address(module from, const char* name, bool* final_path) {
    FARPROC found = GetProcAddress(static_cast<HMODULE>(from), name);
    if (found == nullptr) return nullptr;
    // GetProcAddress also takes an ordinal in place of a name, as a value up to 0xFFFF; strcmp
    // must not read that as a pointer. The module test keeps a function of the same name in
    // another library from being taken.
    if (name != nullptr && reinterpret_cast<std::uintptr_t>(name) > 0xFFFF &&
        std::strcmp(name, "GetFinalPathNameByHandleW") == 0 && from == GetModuleHandleW(L"kernel32.dll")) {
        // The flag is only ever set to true here, so the caller must clear it before the call.
        real_final_path.store(reinterpret_cast<real_final_path_function>(reinterpret_cast<void*>(found)));
        *final_path = true;
    }
    return reinterpret_cast<void*>(found);
}

module get_module_handle_a(const char* name) { return GetModuleHandleA(name); }

}  // namespace pal::os

// Files and directories on Windows: opening and writing, folders, path names, the known
// folders and the shell's removal of whole trees.
#include "win32.h"

#include <shellapi.h>
#include <shlobj.h>

#include <cstring>

#include "platform/text.h"

namespace pal::os {
namespace {

constexpr std::size_t long_path_capacity = 32768;

bool is_link(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

// Removes one entry: a directory that is no link with everything in it, else the entry itself
// (a directory link or junction with RemoveDirectoryW, which leaves its target alone). `path`
// holds `length` units in a buffer of long_path_capacity; it is extended and restored in place.
void remove_entry(wchar_t* path, std::size_t length, DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0)
        SetFileAttributesW(path, attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        DeleteFileW(path);
        return;
    }
    if (!is_link(attributes) && length + 3 < long_path_capacity) {
        std::memcpy(path + length, L"\\*", 3 * sizeof(wchar_t));
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileExW(path, FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                const wchar_t* name = found.cFileName;
                if (name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0))) continue;
                const std::size_t n = wcslen(name);
                if (length + 1 + n >= long_path_capacity) continue;
                path[length] = L'\\';
                std::memcpy(path + length + 1, name, (n + 1) * sizeof(wchar_t));
                remove_entry(path, length + 1 + n, found.dwFileAttributes);
            } while (FindNextFileW(search, &found));
            FindClose(search);
        }
        path[length] = 0;
    }
    RemoveDirectoryW(path);
}

}  // namespace

bool remove_tree(const char16_t* path) {
    // The long form of the path: \\?\C:\... or \\?\UNC\server\share\...
    static wchar_t full[long_path_capacity];
    const wchar_t* given = w(path);
    const wchar_t* prefix = L"\\\\?\\";
    if (given[0] == L'\\' && given[1] == L'\\' && given[2] == L'?' && given[3] == L'\\') {
        prefix = L"";
    } else if (given[0] == L'\\' && given[1] == L'\\') {
        prefix = L"\\\\?\\UNC";
        given += 1;
    }
    const std::size_t p = wcslen(prefix), n = wcslen(given);
    if (p + n >= long_path_capacity) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    std::memcpy(full, prefix, p * sizeof(wchar_t));
    std::memcpy(full + p, given, (n + 1) * sizeof(wchar_t));
    const DWORD attributes = GetFileAttributesW(full);
    if (attributes != INVALID_FILE_ATTRIBUTES) remove_entry(full, p + n, attributes);
    if (GetFileAttributesW(full) != INVALID_FILE_ATTRIBUTES) return false;
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

handle create_file(const char16_t* path, std::uint32_t desired_access, std::uint32_t share_mode,
                   std::uint32_t creation_disposition, std::uint32_t flags_and_attributes) {
    return CreateFileW(w(path), desired_access, share_mode, nullptr, creation_disposition, flags_and_attributes,
                       nullptr);
}

bool write_file(handle file, const void* data, std::uint32_t size, std::uint32_t* written) {
    DWORD done = 0;
    BOOL ok = WriteFile(file, data, size, &done, nullptr);
    if (written != nullptr) *written = done;
    return ok != FALSE;
}

bool create_directory(const char16_t* path) { return CreateDirectoryW(w(path), nullptr) != FALSE; }

std::uint32_t get_file_attributes(const char16_t* path) { return GetFileAttributesW(w(path)); }

std::uint32_t get_full_path_name(const char16_t* path, std::uint32_t size, char16_t* buffer) {
    return GetFullPathNameW(w(path), size, w(buffer), nullptr);
}

std::uint32_t get_short_path_name(const char16_t* path, char16_t* buffer, std::uint32_t size) {
    return GetShortPathNameW(w(path), w(buffer), size);
}

std::uint32_t get_temp_path(std::uint32_t size, char16_t* buffer) {
    // Asked into a buffer of its own, so that a buffer too small stays untouched (some systems
    // clear it).
    static char16_t system_answer[32768];
    std::uint32_t n = GetTempPathW(32768, w(system_answer));
    if (n == 0 || n >= 32768) return n;
    if (buffer == nullptr || size < n + 1) return n + 1;
    std::memcpy(buffer, system_answer, (n + 1) * sizeof(char16_t));
    return n;
}

std::int32_t sh_get_folder_path(std::int32_t csidl, char16_t* buffer) {
    return SHGetFolderPathW(nullptr, csidl, nullptr, 0, w(buffer));
}

int sh_file_operation(file_operation* operation) {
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

}  // namespace pal::os

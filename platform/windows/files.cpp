// Files and directories on Windows: opening and writing, folders, path names, the known
// folders (trees.cpp removes whole trees).
#include "win32.h"

#include <shlobj.h>

#include <cstring>

#include "platform/text.h"

namespace pal::os {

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

}  // namespace pal::os

// Files and directories on Windows: opening and writing, folders, path names, the known
// folders (trees.cpp removes whole trees).
#include "win32.h"

#include <sddl.h>
#include <shlobj.h>

#include <cstring>
#include <cwchar>
#include <string>

#include "platform/text.h"

namespace pal::os {

// Failure gives INVALID_HANDLE_VALUE, not null. The null security attributes mean that child
// processes do not inherit the handle.
handle create_file(const char16_t* path, std::uint32_t desired_access, std::uint32_t share_mode,
                   std::uint32_t creation_disposition, std::uint32_t flags_and_attributes) {
    return CreateFileW(w(path), desired_access, share_mode, nullptr, creation_disposition, flags_and_attributes,
                       nullptr);
}

bool set_file_executable(handle file) {
    (void)file;   // a program is known by its name here
    return true;
}

// The count is stored on failure as well, 0 if nothing was written.
bool write_file(handle file, const void* data, std::uint32_t size, std::uint32_t* written) {
    DWORD done = 0;
    BOOL ok = WriteFile(file, data, size, &done, nullptr);
    if (written != nullptr) *written = done;
    return ok != FALSE;
}

bool create_directory(const char16_t* path) { return CreateDirectoryW(w(path), nullptr) != FALSE; }

bool delete_file(const char16_t* path) { return DeleteFileW(w(path)) != FALSE; }

bool current_user_sid(char16_t* buffer, std::size_t capacity) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    // Aligned because the buffer is read as a TOKEN_USER, which starts with a pointer; the SID
    // behind that pointer lies in the same buffer, so the token can be closed before the
    // conversion.
    alignas(8) unsigned char user[256];
    DWORD size = 0;
    bool ok = GetTokenInformation(token, TokenUser, user, sizeof user, &size) != FALSE;
    CloseHandle(token);
    wchar_t* text = nullptr;
    if (!ok || !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, &text)) return false;
    std::size_t n = wcslen(text);
    // The capacity must include the terminator: a SID text of 45 units needs 46. If it is too
    // small the buffer stays untouched.
    ok = n + 1 <= capacity;
    if (ok) std::memcpy(buffer, text, (n + 1) * sizeof(char16_t));
    LocalFree(text);
    if (!ok) SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return ok;
}

// Any failure to open or query the token is reported as not elevated.
bool process_elevated() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    bool ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) != FALSE;
    CloseHandle(token);
    return ok && elevation.TokenIsElevated != 0;
}

bool create_unpack_directory(const char16_t* path, const char16_t* descriptor) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(w(descriptor), SDDL_REVISION_1, &sd, nullptr))
        return false;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, sd, FALSE};
    // Fails with ERROR_ALREADY_EXISTS for anything at the name, a link or junction included.
    BOOL ok = CreateDirectoryW(w(path), &attributes);
    // Saved before LocalFree, which could overwrite it, and restored for the caller, who may need
    // to recognise ERROR_ALREADY_EXISTS.
    DWORD error = GetLastError();
    LocalFree(sd);
    SetLastError(error);
    return ok != FALSE;
}

bool check_private_directory(const char16_t* path) {
    DWORD attributes = GetFileAttributesW(w(path));
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    // Something at the path that is no plain directory gets ERROR_ACCESS_DENIED, while a failed
    // lookup above keeps the system's own error.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    return true;
}

// Failure is INVALID_FILE_ATTRIBUTES, all bits set, so test for it before testing single attribute
// bits.
std::uint32_t get_file_attributes(const char16_t* path) { return GetFileAttributesW(w(path)); }

// Returns the length without the terminator on success, the size needed with the terminator when
// the buffer is too small, and 0 on failure. The short path call below counts the same way.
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
    // Success returns the length without the terminator, a buffer too small the size with it: a
    // path of 20 units needs size 21, and size 20 returns 21. A null buffer just asks for the
    // size.
    if (buffer == nullptr || size < n + 1) return n + 1;
    std::memcpy(buffer, system_answer, (n + 1) * sizeof(char16_t));
    return n;
}

// Returns an HRESULT, so 0 is success. No size is passed on: the buffer must have at least
// MAX_PATH units.
std::int32_t sh_get_folder_path(std::int32_t csidl, char16_t* buffer) {
    return SHGetFolderPathW(nullptr, csidl, nullptr, 0, w(buffer));
}

}  // namespace pal::os

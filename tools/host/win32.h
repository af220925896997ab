// What the Windows side of the host layer (NAME.windows.cpp) shares: <windows.h>, UTF-8 and
// UTF-16, the long form of a path, and the kinds of reparse points. Included by those files only.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>

// Codes of newer Windows headers than mingw-w64 has.
#ifndef ERROR_STOPPED_ON_SYMLINK
#define ERROR_STOPPED_ON_SYMLINK 681L
#endif
#ifndef ERROR_DIRECTORY_NOT_SUPPORTED
#define ERROR_DIRECTORY_NOT_SUPPORTED 336L
#endif

namespace onefile::win32 {

// UTF-8 to UTF-16; a byte that is no UTF-8 becomes U+FFFD.
std::wstring wide(std::string_view text);

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string utf8(std::wstring_view text);

// The absolute path in its \\?\ form (\\?\UNC\server\share\... for a share), which the wide
// calls take at any length and as it stands: "/" and "\" both separate, "." and ".." are
// resolved first (GetFullPathNameW), relative paths are taken from the current folder.
std::wstring long_path(const std::filesystem::path& path);

// A path of the \\?\ form as users write it: C:\..., \\server\share\....
std::filesystem::path short_form(std::wstring_view path);

// Whether a reparse point with this tag stands for another name (a symbolic link, a junction, a
// mounted volume), which the tool treats as a link. Wine reports no tag (0) for the symbolic
// links of the Unix file system that it shows as reparse points; they are links too.
inline bool is_link_tag(DWORD tag) { return tag == 0 || IsReparseTagNameSurrogate(tag); }

// Whether an object of these attributes and reparse tag is a link.
inline bool is_link(DWORD attributes, DWORD tag) {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && is_link_tag(tag);
}

// The attributes and reparse tag of an open handle; false with GetLastError() set.
bool attributes_of(HANDLE handle, DWORD& attributes, DWORD& tag);

// Closes a handle on destruction.
class handle_closer {
public:
    explicit handle_closer(HANDLE handle) : handle_(handle) {}
    handle_closer(const handle_closer&) = delete;
    handle_closer& operator=(const handle_closer&) = delete;
    ~handle_closer() {
        if (handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr) CloseHandle(handle_);
    }
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

}  // namespace onefile::win32

// Trees and run tokens on Windows: removal of a whole tree by a walk of its own in the \\?\ form
// (links, junctions and mount points are removed, never entered), the liveness token of a run,
// and the folder search.
#include "win32.h"

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "platform/text.h"

namespace pal::os {
namespace {

constexpr std::size_t long_capacity = 32768;
constexpr std::size_t max_depth = long_capacity / 2;

// `path` (absolute, drive or UNC form) in the \\?\ form into `out`; its length, or 0 when it does
// not fit.
std::size_t long_form(const char16_t* path, char16_t* out) {
    std::size_t n = text_length(path), k = 0;
    auto put = [&](const char16_t* text) {
        for (; *text; ++text) out[k++] = *text;
    };
    const bool already = n >= 4 && path[0] == u'\\' && path[1] == u'\\' && (path[2] == u'?' || path[2] == u'.') &&
                         path[3] == u'\\';
    const bool unc = !already && n >= 2 && path[0] == u'\\' && path[1] == u'\\';
    if (n + 9 >= long_capacity) return 0;
    if (!already) put(unc ? u"\\\\?\\UNC" : u"\\\\?\\");
    for (std::size_t i = unc ? 1 : 0; i < n; ++i) out[k++] = path[i] == u'/' ? u'\\' : path[i];
    while (k > 7 && out[k - 1] == u'\\') --k;   // no trailing separator, which \\?\ keeps literally
    out[k] = 0;
    return k;
}

// Clears the read-only mark of the entry itself, a link not followed.
void clear_read_only(const wchar_t* path, DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_READONLY) == 0) return;
    HANDLE h = CreateFileW(path, FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    FILE_BASIC_INFO info{};
    info.FileAttributes = (attributes & ~FILE_ATTRIBUTE_READONLY) | FILE_ATTRIBUTE_NORMAL;
    if (info.FileAttributes != FILE_ATTRIBUTE_NORMAL) info.FileAttributes &= ~FILE_ATTRIBUTE_NORMAL;
    SetFileInformationByHandle(h, FileBasicInfo, &info, sizeof info);
    CloseHandle(h);
}

bool is_gone(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// Removes one entry that is not entered: a file, or a link of any kind (a directory link goes
// with RemoveDirectoryW, which takes the link and leaves its target).
bool remove_entry(const wchar_t* path, DWORD attributes) {
    clear_read_only(path, attributes);
    BOOL done = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path) : DeleteFileW(path);
    return done != FALSE || is_gone(GetLastError());
}

HANDLE open_listing(wchar_t* path, std::size_t n, WIN32_FIND_DATAW* found) {
    path[n] = L'\\';
    path[n + 1] = L'*';
    path[n + 2] = 0;
    HANDLE h = FindFirstFileExW(path, FindExInfoBasic, found, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
    path[n] = 0;
    return h;
}

struct level {
    HANDLE search;
    std::size_t length;   // of the directory's path
    DWORD attributes;
};

}  // namespace

bool remove_tree(const char16_t* path) {
    if (path == nullptr) return false;
    auto* buffer = static_cast<wchar_t*>(HeapAlloc(GetProcessHeap(), 0, long_capacity * sizeof(wchar_t)));
    auto* stack = static_cast<level*>(HeapAlloc(GetProcessHeap(), 0, max_depth * sizeof(level)));
    if (buffer == nullptr || stack == nullptr) {
        if (buffer) HeapFree(GetProcessHeap(), 0, buffer);
        if (stack) HeapFree(GetProcessHeap(), 0, stack);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    std::size_t n = long_form(path, reinterpret_cast<char16_t*>(buffer));
    bool ok = false;
    DWORD top = n == 0 ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(buffer);
    if (n == 0) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
    } else if (top == INVALID_FILE_ATTRIBUTES) {
        ok = is_gone(GetLastError());
    } else if ((top & FILE_ATTRIBUTE_DIRECTORY) == 0 || (top & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        ok = remove_entry(buffer, top);
    } else {
        ok = true;
        std::size_t depth = 0;
        WIN32_FIND_DATAW found;
        clear_read_only(buffer, top);
        stack[depth++] = {open_listing(buffer, n, &found), n, top};
        bool have = stack[0].search != INVALID_HANDLE_VALUE;
        if (!have && GetLastError() != ERROR_FILE_NOT_FOUND) ok = false;
        while (depth > 0) {
            level& here = stack[depth - 1];
            if (!have) {   // this directory is listed: it goes itself
                if (here.search != INVALID_HANDLE_VALUE) FindClose(here.search);
                buffer[here.length] = 0;
                if (RemoveDirectoryW(buffer) == FALSE && !is_gone(GetLastError())) ok = false;
                --depth;
                if (depth > 0) {
                    buffer[stack[depth - 1].length] = 0;
                    have = FindNextFileW(stack[depth - 1].search, &found) != FALSE;
                }
                continue;
            }
            const wchar_t* name = found.cFileName;
            bool dots = name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0));
            std::size_t k = std::wcslen(name);
            if (!dots && here.length + 1 + k + 3 < long_capacity) {
                buffer[here.length] = L'\\';
                std::memcpy(buffer + here.length + 1, name, (k + 1) * sizeof(wchar_t));
                std::size_t inner = here.length + 1 + k;
                DWORD attributes = found.dwFileAttributes;
                if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                    depth < max_depth) {
                    clear_read_only(buffer, attributes);
                    HANDLE search = open_listing(buffer, inner, &found);
                    if (search == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_NOT_FOUND) ok = false;
                    stack[depth++] = {search, inner, attributes};
                    have = search != INVALID_HANDLE_VALUE;
                    continue;
                }
                if (!remove_entry(buffer, attributes)) ok = false;
                buffer[here.length] = 0;
            } else if (!dots) {
                ok = false;   // a name that does not fit is left, and so is its folder
            }
            have = FindNextFileW(here.search, &found) != FALSE;
        }
    }
    DWORD error = GetLastError();
    HeapFree(GetProcessHeap(), 0, stack);
    HeapFree(GetProcessHeap(), 0, buffer);
    SetLastError(error);
    return ok;
}

handle create_run_token(const char16_t* path, const char* content) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};   // the child holds it too
    HANDLE h = CreateFileW(w(path), GENERIC_READ | GENERIC_WRITE | DELETE, 0, &inherit, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return invalid_handle();
    DWORD n = static_cast<DWORD>(std::strlen(content)), written = 0;
    if (WriteFile(h, content, n, &written, nullptr) == FALSE || written != n) {
        DWORD error = GetLastError();
        CloseHandle(h);
        SetLastError(error);
        return invalid_handle();
    }
    return h;
}

bool add_to_run_token(handle token, const char* text) {
    DWORD n = static_cast<DWORD>(std::strlen(text)), written = 0;
    return WriteFile(token, text, n, &written, nullptr) != FALSE && written == n;
}

handle claim_run_token(const char16_t* path, const char* marker, char* content, std::size_t capacity) {
    // Without sharing: this fails as long as any process of the run holds its token.
    HANDLE h = CreateFileW(w(path), GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return invalid_handle();
    static char buffer[8192];
    DWORD n = static_cast<DWORD>(std::strlen(marker)), got = 0;
    BY_HANDLE_FILE_INFORMATION info{};
    // One link: a second name someone made for another file is no token.
    bool ours = n < sizeof buffer && GetFileInformationByHandle(h, &info) != FALSE && info.nNumberOfLinks == 1 &&
                (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0 &&
                ReadFile(h, buffer, sizeof buffer - 1, &got, nullptr) != FALSE &&
                // Empty: its run ended between creating the token and writing it.
                (got == 0 || (got >= n && std::memcmp(buffer, marker, n) == 0));
    if (!ours) {
        CloseHandle(h);
        SetLastError(ERROR_ACCESS_DENIED);
        return invalid_handle();
    }
    if (capacity > 0) {
        std::size_t k = got < capacity ? got : capacity - 1;
        std::memcpy(content, buffer, k);
        content[k] = 0;
    }
    return h;
}

bool get_directory_identity(const char16_t* path, char* out, std::size_t capacity) {
    HANDLE h = CreateFileW(w(path), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    BOOL ok = GetFileInformationByHandle(h, &info);
    DWORD error = GetLastError();
    CloseHandle(h);
    if (!ok) {
        SetLastError(error);
        return false;
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    // NTFS file ids carry a sequence number that changes when an id is given again.
    if (capacity < 48) return false;
    format_number(out, capacity, info.dwVolumeSerialNumber, 16);
    std::size_t n = std::strlen(out);
    out[n++] = ':';
    format_number(out + n, capacity - n, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow, 16);
    return true;
}

bool tree_in_use(const char16_t* path, const char16_t* entry) {
    if (entry == nullptr) return false;
    static char16_t file[long_capacity];
    std::size_t n = text_length(path), k = text_length(entry);
    if (n + 1 + k + 1 > long_capacity) return true;
    std::memcpy(file, path, n * sizeof(char16_t));
    file[n] = u'\\';
    std::memcpy(file + n + 1, entry, (k + 1) * sizeof(char16_t));
    // A loaded library or a running program cannot be opened for writing: its image is mapped.
    HANDLE h = CreateFileW(w(file), FILE_WRITE_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return false;
    }
    DWORD error = GetLastError();
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

bool delete_run_token(handle token, const char16_t* path) {
    (void)path;   // through the handle: nobody else can open the file to delete it by name
    FILE_DISPOSITION_INFO info{};
    info.DeleteFile = TRUE;
    return SetFileInformationByHandle(token, FileDispositionInfo, &info, sizeof info) != FALSE;
}

namespace {

bool give_name(const WIN32_FIND_DATAW& found, char16_t* name, std::uint32_t capacity) {
    std::size_t k = std::wcslen(found.cFileName);
    if (k >= capacity) return false;
    std::memcpy(name, found.cFileName, (k + 1) * sizeof(wchar_t));
    return true;
}

bool dots(const WIN32_FIND_DATAW& found) {
    const wchar_t* s = found.cFileName;
    return s[0] == L'.' && (s[1] == 0 || (s[1] == L'.' && s[2] == 0));
}

}  // namespace

bool find_next_file(handle search, char16_t* name, std::uint32_t capacity) {
    WIN32_FIND_DATAW found;
    while (FindNextFileW(search, &found) != FALSE)
        if (!dots(found) && give_name(found, name, capacity)) return true;
    return false;
}

handle find_first_file(const char16_t* pattern, char16_t* name, std::uint32_t capacity) {
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileExW(w(pattern), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE) return invalid_handle();
    if ((!dots(found) && give_name(found, name, capacity)) || find_next_file(h, name, capacity)) return h;
    FindClose(h);
    return invalid_handle();
}

bool find_close(handle search) { return FindClose(search) != FALSE; }

}  // namespace pal::os

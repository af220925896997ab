// folders.h on Windows: FindFirstFileExW for the walk; for the folders by handle, handles opened
// as themselves (FILE_FLAG_OPEN_REPARSE_POINT) without FILE_SHARE_DELETE, listed through the
// handle (FileIdBothDirectoryInfo) and removed through a handle of their own (FileDispositionInfo).
#include "tools/host/win32.h"

#include <shlobj.h>

#include <algorithm>
#include <utility>

#include "tools/host/files.h"
#include "tools/host/folders.h"
#include "tools/onefile.h"

namespace fs = std::filesystem;

namespace onefile {

const char* const host_name_encoding = "UTF-16";
const bool host_has_program_modes = false;

namespace {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

entry_type type_of(DWORD attributes, DWORD tag) {
    if (win32::is_link(attributes, tag)) return entry_type::link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return entry_type::folder;
    if (attributes & FILE_ATTRIBUTE_DEVICE) return entry_type::other;
    return entry_type::file;
}

file_identity id_of(const BY_HANDLE_FILE_INFORMATION& info) {
    return {info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

// What an open handle is: type, size and identity; false with GetLastError() set.
bool describe(HANDLE handle, folder_entry& entry) {
    BY_HANDLE_FILE_INFORMATION info{};
    DWORD attributes = 0, tag = 0;
    if (!GetFileInformationByHandle(handle, &info) || !win32::attributes_of(handle, attributes, tag)) return false;
    entry.type = type_of(attributes, tag);
    if (entry.type == entry_type::file && GetFileType(handle) != FILE_TYPE_DISK) entry.type = entry_type::other;
    entry.size = entry.type == entry_type::file ? (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow : 0;
    entry.executable = false;
    entry.id = id_of(info);
    return true;
}

// The object at `path` opened for its attributes (links followed, or opened as themselves).
HANDLE open_for_attributes(const fs::path& path, bool follow_links) {
    return CreateFileW(win32::long_path(path).c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
}

}  // namespace

// ---- the walk --------------------------------------------------------------------------------

std::vector<folder_entry> list_folder(const fs::path& dir) {
    std::vector<folder_entry> entries;
    WIN32_FIND_DATAW found{};
    std::wstring pattern = win32::long_path(dir);
    while (pattern.ends_with(L'\\')) pattern.pop_back();   // "app\" as given: one "\" before "*"
    pattern += L"\\*";
    const HANDLE listing = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                            FIND_FIRST_EX_LARGE_FETCH);
    if (listing == INVALID_HANDLE_VALUE) {
        const int code = last_system_error();
        if (code == ERROR_FILE_NOT_FOUND) return entries;   // not even "." (a drive's root)
        throw error("cannot read the folder " + quoted(dir) + ": " + system_text(code));
    }
    int code = ERROR_NO_MORE_FILES;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        folder_entry entry;
        entry.path = dir / name;
        entry.name = std::u16string(name.begin(), name.end());
        // dwReserved0 holds the tag of a reparse point.
        entry.type = type_of(found.dwFileAttributes, found.dwReserved0);
        if (entry.type == entry_type::file)
            entry.size = (std::uint64_t{found.nFileSizeHigh} << 32) | found.nFileSizeLow;
        entries.push_back(std::move(entry));
    } while (FindNextFileW(listing, &found) || (code = last_system_error()) != ERROR_NO_MORE_FILES);
    FindClose(listing);
    if (code != ERROR_NO_MORE_FILES) throw error("cannot read the folder " + quoted(dir) + ": " + system_text(code));
    std::sort(entries.begin(), entries.end(), [](const folder_entry& a, const folder_entry& b) { return a.path < b.path; });
    // A folder's identity comes from the folder itself (the listing has none).
    for (folder_entry& entry : entries) {
        if (entry.type != entry_type::folder) continue;
        const win32::handle_closer folder(open_for_attributes(entry.path, false));
        folder_entry opened;
        if (folder.get() == INVALID_HANDLE_VALUE || !describe(folder.get(), opened))
            throw error("cannot read " + quoted(entry.path) + ": " + system_text(last_system_error()));
        entry.id = opened.id;
    }
    return entries;
}

bool follow(const fs::path& path, folder_entry& found, int& code) {
    const win32::handle_closer handle(open_for_attributes(path, true));
    if (handle.get() == INVALID_HANDLE_VALUE || !describe(handle.get(), found)) {
        code = last_system_error();
        return false;
    }
    return true;
}

// ---- folders by handle -----------------------------------------------------------------------

namespace {

void close_handle(std::intptr_t handle) {
    if (handle != -1) CloseHandle(reinterpret_cast<HANDLE>(handle));
}

// The \\?\ path of `name` in the folder of `folder_path`.
std::wstring child_path(const fs::path& folder_path, const fs::path& name) {
    return folder_path.native() + L"\\" + name.native();
}

bool mark_for_deletion(HANDLE handle) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) != FALSE;
}

}  // namespace

folder_handle::folder_handle(folder_handle&& other) noexcept
    : handle_(std::exchange(other.handle_, closed)), id_(other.id_), path_(std::move(other.path_)) {}

folder_handle& folder_handle::operator=(folder_handle&& other) noexcept {
    if (this != &other) {
        close_handle(handle_);
        handle_ = std::exchange(other.handle_, closed);
        id_ = other.id_;
        path_ = std::move(other.path_);
    }
    return *this;
}

folder_handle::~folder_handle() { close_handle(handle_); }

bool folder_handle::open_root(const fs::path& path, folder_handle& root, fs::path& resolved, int& code) {
    // Links to the root are followed; the root is held while the handle is open.
    const HANDLE handle = CreateFileW(win32::long_path(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES |
                                      SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        code = last_system_error();
        return false;
    }
    folder_handle opened;
    opened.handle_ = reinterpret_cast<std::intptr_t>(handle);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) {
        code = last_system_error();
        return false;
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        code = ERROR_DIRECTORY;
        return false;
    }
    // The path the handle stands for, from the handle itself.
    std::wstring final_path(MAX_PATH, L'\0');
    while (true) {
        const DWORD n = GetFinalPathNameByHandleW(handle, final_path.data(), static_cast<DWORD>(final_path.size()),
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) {
            code = last_system_error();
            return false;
        }
        if (n < final_path.size()) {
            final_path.resize(n);
            break;
        }
        final_path.resize(n + 1);
    }
    opened.id_ = id_of(info);
    opened.path_ = win32::long_path(win32::short_form(final_path));
    resolved = win32::short_form(final_path);
    root = std::move(opened);
    return true;
}

bool folder_handle::open_folder(const fs::path& name, use purpose, folder_handle& folder, int& code) const {
    const DWORD access = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE | (purpose == use::remove ? DELETE : 0);
    // Held and removed folders cannot be renamed or removed by others while they are open.
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | (purpose == use::look ? FILE_SHARE_DELETE : 0);
    const std::wstring path = child_path(path_, name);
    const HANDLE handle = CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        code = last_system_error();
        return false;
    }
    folder_handle opened;
    opened.handle_ = reinterpret_cast<std::intptr_t>(handle);
    BY_HANDLE_FILE_INFORMATION info{};
    DWORD attributes = 0, tag = 0;
    if (!GetFileInformationByHandle(handle, &info) || !win32::attributes_of(handle, attributes, tag)) {
        code = last_system_error();
        return false;
    }
    if (win32::is_link(attributes, tag)) {
        code = ERROR_STOPPED_ON_SYMLINK;
        return false;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        code = ERROR_DIRECTORY;
        return false;
    }
    opened.id_ = id_of(info);
    opened.path_ = path;
    folder = std::move(opened);
    return true;
}

bool folder_handle::list(std::vector<listed_entry>& entries, int& code) const {
    entries.clear();
    alignas(LONGLONG) unsigned char buffer[64 * 1024];
    bool first = true;
    while (GetFileInformationByHandleEx(reinterpret_cast<HANDLE>(handle_),
                                        first ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo, buffer,
                                        sizeof buffer)) {
        first = false;
        for (std::size_t at = 0;;) {
            const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer + at);
            const std::wstring name(info->FileName, info->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..") {
                // EaSize holds the tag of a reparse point.
                const entry_type type = type_of(info->FileAttributes, info->EaSize);
                entries.push_back({fs::path(name), type,
                                   type == entry_type::file ? static_cast<std::uint64_t>(info->EndOfFile.QuadPart) : 0,
                                   {id_.device, static_cast<std::uint64_t>(info->FileId.QuadPart)}});
            }
            if (info->NextEntryOffset == 0) break;
            at += info->NextEntryOffset;
        }
    }
    code = last_system_error();
    if (code != ERROR_NO_MORE_FILES) return false;
    std::sort(entries.begin(), entries.end(), [](const listed_entry& a, const listed_entry& b) { return a.name < b.name; });
    return true;
}

std::optional<std::string> folder_handle::small_file(const fs::path& name, std::size_t limit) const {
    const win32::handle_closer file(CreateFileW(child_path(path_, name).c_str(), GENERIC_READ, share_all, nullptr,
                                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    DWORD attributes = 0, tag = 0;
    LARGE_INTEGER size{};
    if (file.get() == INVALID_HANDLE_VALUE || !win32::attributes_of(file.get(), attributes, tag) ||
        type_of(attributes, tag) != entry_type::file || GetFileType(file.get()) != FILE_TYPE_DISK ||
        !GetFileSizeEx(file.get(), &size) || static_cast<std::uint64_t>(size.QuadPart) > limit)
        return std::nullopt;
    std::string data(static_cast<std::size_t>(size.QuadPart) + 1, '\0');
    std::size_t got = 0;
    DWORD n = 0;
    while (got < data.size() && ReadFile(file.get(), data.data() + got, static_cast<DWORD>(data.size() - got), &n,
                                         nullptr) && n > 0)
        got += n;
    if (got > limit) return std::nullopt;
    data.resize(got);
    return data;
}

bool folder_handle::remove_entry(const fs::path& name, int& code) const {
    // Opened as itself: a link is removed, never what it points to.
    const win32::handle_closer entry(CreateFileW(child_path(path_, name).c_str(),
                                                 DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, share_all,
                                                 nullptr, OPEN_EXISTING,
                                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    DWORD attributes = 0, tag = 0;
    if (entry.get() == INVALID_HANDLE_VALUE || !win32::attributes_of(entry.get(), attributes, tag)) {
        code = last_system_error();
        return false;
    }
    if (type_of(attributes, tag) == entry_type::folder) {
        // A folder stands there (now, or a link that Wine follows even when asked not to).
        code = ERROR_DIRECTORY_NOT_SUPPORTED;
        return false;
    }
    if (mark_for_deletion(entry.get())) return true;
    code = last_system_error();
    if (code != ERROR_ACCESS_DENIED || (attributes & FILE_ATTRIBUTE_READONLY) == 0) return false;
    // A read-only file goes too, as it does on POSIX.
    // (Times of 0 stay as they are; of the attributes only those that may be set are given.)
    FILE_BASIC_INFO basic{};
    const DWORD kept = attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                     FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_TEMPORARY |
                                     FILE_ATTRIBUTE_OFFLINE);
    basic.FileAttributes = kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(entry.get(), FileBasicInfo, &basic, sizeof basic) || !mark_for_deletion(entry.get())) {
        code = last_system_error();
        return false;
    }
    return true;
}

bool folder_handle::remove_folder(const fs::path&, folder_handle&& folder, int& code) const {
    const folder_handle removed = std::move(folder);
    if (mark_for_deletion(reinterpret_cast<HANDLE>(removed.handle_))) return true;   // gone when it closes
    code = last_system_error();
    return false;
}

bool is_link_or_file(int code) { return code == ERROR_STOPPED_ON_SYMLINK || code == ERROR_DIRECTORY; }

// ---- the user's cache folder -----------------------------------------------------------------

fs::path default_cache_root() {
    wchar_t folder[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder)))
        throw error("cannot find the local application data folder of this user");
    return fs::path(folder);
}

}  // namespace onefile

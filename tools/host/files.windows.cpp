// files.h on Windows: the wide calls on \\?\ paths, file mappings, FormatMessageW, and an atomic
// output whose temporary file is marked for deletion until it is committed.
#include "tools/host/win32.h"

#include <algorithm>
#include <random>
#include <utility>

#include "tools/host/files.h"
#include "tools/onefile.h"

namespace fs = std::filesystem;

namespace onefile {

// ---- text ------------------------------------------------------------------------------------

std::string path_text(const fs::path& path) {
    // As Windows writes paths: "\" between the parts, also where "/" was given.
    std::wstring text = path.native();
    std::replace(text.begin(), text.end(), L'/', L'\\');
    return win32::utf8(text);
}

fs::path utf8_path(std::string_view text) { return fs::path(win32::wide(text)); }

int last_system_error() { return static_cast<int>(GetLastError()); }

std::string system_text(int code) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                                   nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0,
                                   nullptr);
    std::wstring message = n > 0 && text != nullptr ? std::wstring(text, n) : std::wstring();
    if (text != nullptr) LocalFree(text);
    // One line as the POSIX texts are: no blanks or period at the end.
    while (!message.empty() && (message.back() == L' ' || message.back() == L'\r' || message.back() == L'\n' ||
                                message.back() == L'.'))
        message.pop_back();
    // Windows' texts of the codes that the tool sets itself, where the system has none (Wine).
    if (message.empty() && code == ERROR_DIRECTORY_NOT_SUPPORTED) return "An operation is not supported on a directory";
    if (message.empty() && code == ERROR_STOPPED_ON_SYMLINK)
        return "The create operation stopped after reaching a symbolic link";
    if (message.empty()) return "system error " + std::to_string(static_cast<unsigned long>(code));
    return win32::utf8(message);
}

bool is_not_found(int code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// ---- input file ------------------------------------------------------------------------------

input_file::input_file(const fs::path& path, bool follow_links) {
    const DWORD flags = FILE_FLAG_SEQUENTIAL_SCAN | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    HANDLE handle = CreateFileW(win32::long_path(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, flags,
                                nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error_ = last_system_error();
        // A folder cannot be opened as a file: say so rather than "access denied".
        const DWORD found = GetFileAttributesW(win32::long_path(path).c_str());
        if (error_ == ERROR_ACCESS_DENIED && found != INVALID_FILE_ATTRIBUTES && (found & FILE_ATTRIBUTE_DIRECTORY))
            error_ = ERROR_DIRECTORY_NOT_SUPPORTED;
        return;
    }
    DWORD attributes = 0, tag = 0;
    if (!follow_links && win32::attributes_of(handle, attributes, tag) && win32::is_link(attributes, tag)) {
        // Opened as itself: the link, which is not followed.
        CloseHandle(handle);
        error_ = ERROR_STOPPED_ON_SYMLINK;
        return;
    }
    handle_ = reinterpret_cast<std::intptr_t>(handle);
}

input_file::~input_file() {
    if (is_open()) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool input_file::status(bool& regular, std::uint64_t& size) {
    const HANDLE handle = reinterpret_cast<HANDLE>(handle_);
    FILE_STANDARD_INFO info{};
    if (!GetFileInformationByHandleEx(handle, FileStandardInfo, &info, sizeof info)) {
        error_ = last_system_error();
        return false;
    }
    regular = !info.Directory && GetFileType(handle) == FILE_TYPE_DISK;
    size = static_cast<std::uint64_t>(info.EndOfFile.QuadPart);
    return true;
}

namespace {

// ReadFile of at most 1 GiB, with or without an offset; 0 at the end, -1 on failure.
long long read_some(HANDLE handle, void* buffer, std::size_t size, OVERLAPPED* at, int& error) {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (ReadFile(handle, buffer, want, &got, at)) return got;
    const DWORD code = GetLastError();
    if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return 0;
    error = static_cast<int>(code);
    return -1;
}

}  // namespace

long long input_file::read(void* buffer, std::size_t size) {
    return read_some(reinterpret_cast<HANDLE>(handle_), buffer, size, nullptr, error_);
}

long long input_file::read_at(std::uint64_t offset, void* buffer, std::size_t size) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return read_some(reinterpret_cast<HANDLE>(handle_), buffer, size, &at, error_);
}

// ---- mapped file -----------------------------------------------------------------------------

mapped_file::mapped_file(const fs::path& path) {
    const win32::handle_closer file(CreateFileW(win32::long_path(path).c_str(), GENERIC_READ,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                OPEN_EXISTING, 0, nullptr));
    FILE_STANDARD_INFO info{};
    if (file.get() == INVALID_HANDLE_VALUE ||
        !GetFileInformationByHandleEx(file.get(), FileStandardInfo, &info, sizeof info))
        throw error("cannot read " + quoted(path) + ": " + system_text(last_system_error()));
    if (info.Directory || GetFileType(file.get()) != FILE_TYPE_DISK)
        throw error("cannot read " + quoted(path) + ": it is not a file");
    size_ = static_cast<std::size_t>(info.EndOfFile.QuadPart);
    if (size_ == 0) return;
    // The view keeps the mapping and the file; the handles may go.
    const win32::handle_closer mapping(CreateFileMappingW(file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
    void* data = mapping.get() != nullptr ? MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0) : nullptr;
    if (data == nullptr) throw error("cannot map " + quoted(path) + ": " + system_text(last_system_error()));
    data_ = data;
}

mapped_file::~mapped_file() {
    if (data_) UnmapViewOfFile(data_);
}

// ---- atomic output ---------------------------------------------------------------------------

namespace {

// Marks an open file for deletion when its last handle closes, or takes the mark back.
bool mark_for_deletion(HANDLE handle, bool mark) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = mark ? TRUE : FALSE;
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) != FALSE;
}

std::string random_suffix(std::mt19937& generator) {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix;
    for (int i = 0; i < 6; ++i) suffix += letters[generator() % (sizeof letters - 1)];
    return suffix;
}

}  // namespace

atomic_output::atomic_output(fs::path output) : output_(std::move(output)) {
    fs::path dir = output_.parent_path();
    if (dir.empty()) dir = ".";
    std::random_device seed;
    std::mt19937 generator(seed());
    DWORD code = ERROR_FILE_EXISTS;
    for (int attempt = 0; attempt < 100 && code == ERROR_FILE_EXISTS; ++attempt) {
        const fs::path temp = dir / utf8_path("." + path_text(output_.filename()) + "." + random_suffix(generator));
        // Others may read it and the rename may take it while it is open (FILE_SHARE_DELETE).
        const HANDLE handle = CreateFileW(win32::long_path(temp).c_str(), GENERIC_WRITE | DELETE,
                                          FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            code = GetLastError();
            continue;
        }
        handle_ = reinterpret_cast<std::intptr_t>(handle);
        temp_ = temp;
        // Until commit, the system deletes the file when the tool ends, however it ends. (Where a
        // file system would not mark it, the destructor still removes it.)
        mark_for_deletion(handle, true);
        return;
    }
    throw error("cannot create a file in " + quoted(dir) + ": " + system_text(static_cast<int>(code)));
}

atomic_output::~atomic_output() {
    if (committed_) return;
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    DeleteFileW(win32::long_path(temp_).c_str());   // gone already while it was marked
}

void atomic_output::write(const void* data, std::size_t size) {
    auto bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        DWORD wrote = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        if (!WriteFile(reinterpret_cast<HANDLE>(handle_), bytes, chunk, &wrote, nullptr)) fail(last_system_error());
        bytes += wrote;
        size -= wrote;
        written_ += wrote;
    }
}

const fs::path& atomic_output::hand_over() {
    const HANDLE handle = reinterpret_cast<HANDLE>(std::exchange(handle_, -1));
    const bool kept = mark_for_deletion(handle, false);
    const int code = last_system_error();
    CloseHandle(handle);
    if (!kept) fail(code);
    return temp_;
}

void atomic_output::commit(bool) {
    const HANDLE handle = reinterpret_cast<HANDLE>(handle_);
    if (handle_ != -1 && !mark_for_deletion(handle, false)) fail(last_system_error());
    // Renamed while this side still holds it, so that nothing can take its place in between.
    const BOOL moved = MoveFileExW(win32::long_path(temp_).c_str(), win32::long_path(output_).c_str(),
                                   MOVEFILE_REPLACE_EXISTING);
    const int code = last_system_error();
    if (handle_ != -1) {
        if (!moved) mark_for_deletion(handle, true);
        CloseHandle(handle);
        handle_ = -1;
    }
    if (moved) {
        committed_ = true;
        return;
    }
    const DWORD attributes = GetFileAttributesW(win32::long_path(output_).c_str());
    if ((code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION) && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) == 0)
        throw error("cannot replace " + quoted(output_) +
                    ": it is in use, perhaps by a running copy of it (end that and try again): " + system_text(code));
    fail(code);
}

void atomic_output::fail(int code) const {
    throw error("cannot write " + quoted(output_) + ": " + system_text(code));
}

// ---- temporary directory ---------------------------------------------------------------------

temporary_directory::temporary_directory(std::string_view prefix) {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) throw error("cannot find the temporary folder: " + ec.message());
    std::random_device seed;
    std::mt19937 generator(seed());
    DWORD code = ERROR_ALREADY_EXISTS;
    for (int attempt = 0; attempt < 100 && code == ERROR_ALREADY_EXISTS; ++attempt) {
        const fs::path dir = base / utf8_path(std::string(prefix) + "-" + random_suffix(generator));
        // The new folder takes the access entries of the user's temporary folder: the user's own.
        if (CreateDirectoryW(win32::long_path(dir).c_str(), nullptr)) {
            path_ = dir;
            return;
        }
        code = GetLastError();
    }
    throw error("cannot create a temporary directory: " + system_text(static_cast<int>(code)));
}

}  // namespace onefile

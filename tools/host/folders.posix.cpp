// folders.h on POSIX: lstat and stat for the walk; descriptors, openat, fstatat and unlinkat for
// the folders by handle.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "tools/host/files.h"
#include "tools/host/folders.h"
#include "tools/onefile.h"
#include "tools/payload/names.h"

namespace fs = std::filesystem;

namespace onefile {

const char* const host_name_encoding = "UTF-8";
const bool host_has_program_modes = true;

namespace {

entry_type type_of(mode_t mode) {
    if (S_ISREG(mode)) return entry_type::file;
    if (S_ISDIR(mode)) return entry_type::folder;
    if (S_ISLNK(mode)) return entry_type::link;
    return entry_type::other;
}

file_identity id_of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

void describe(const struct stat& st, folder_entry& entry) {
    entry.type = type_of(st.st_mode);
    entry.size = entry.type == entry_type::file ? static_cast<std::uint64_t>(st.st_size) : 0;
    entry.executable = entry.type == entry_type::file && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
    entry.id = id_of(st);
}

}  // namespace

// ---- the walk --------------------------------------------------------------------------------

std::vector<folder_entry> list_folder(const fs::path& dir) {
    std::vector<fs::path> children;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) children.push_back(it->path());
    if (ec) throw error("cannot read the folder " + quoted(dir) + ": " + ec.message());
    // Readdir order differs between file systems; sorting keeps the walk and its first error the
    // same everywhere.
    std::sort(children.begin(), children.end());
    std::vector<folder_entry> entries;
    for (fs::path& child : children) {
        folder_entry entry;
        entry.name = utf8_to_utf16(child.filename().string());
        struct stat st {};
        if (::lstat(child.c_str(), &st) != 0) {
            const int code = errno;
            throw error("cannot read " + quoted(child) + ": " + system_text(code));
        }
        describe(st, entry);
        entry.path = std::move(child);
        entries.push_back(std::move(entry));
    }
    return entries;
}

bool follow(const fs::path& path, folder_entry& found, int& code) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        code = errno;
        return false;
    }
    describe(st, found);
    return true;
}

// ---- folders by handle ---------------------------------------------------------------------

namespace {

int open_at(int parent, const char* name, int flags) {
    return ::openat(parent, name, flags | O_CLOEXEC);
}

}  // namespace

folder_handle::folder_handle(folder_handle&& other) noexcept
    : handle_(std::exchange(other.handle_, closed)), id_(other.id_), path_(std::move(other.path_)) {}

folder_handle& folder_handle::operator=(folder_handle&& other) noexcept {
    if (this != &other) {
        if (is_open()) ::close(static_cast<int>(handle_));
        handle_ = std::exchange(other.handle_, closed);
        id_ = other.id_;
        path_ = std::move(other.path_);
    }
    return *this;
}

folder_handle::~folder_handle() {
    if (is_open()) ::close(static_cast<int>(handle_));
}

bool folder_handle::open_root(const fs::path& path, folder_handle& root, fs::path& resolved, int& code) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        code = errno;
        return false;
    }
    folder_handle opened;
    opened.handle_ = fd;
    struct stat held {}, named {};
    std::error_code ec;
    resolved = fs::canonical(path, ec);
    // The resolved path must still name the folder that was opened.
    if (ec || ::fstat(fd, &held) != 0 || ::stat(resolved.c_str(), &named) != 0 || !(id_of(held) == id_of(named))) {
        code = 0;
        return false;
    }
    opened.id_ = id_of(held);
    root = std::move(opened);
    return true;
}

bool folder_handle::open_folder(const fs::path& name, use, folder_handle& folder, int& code) const {
    const int fd = open_at(static_cast<int>(handle_), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        code = errno;
        if (fd >= 0) ::close(fd);
        return false;
    }
    folder_handle opened;
    opened.handle_ = fd;
    opened.id_ = id_of(st);
    folder = std::move(opened);
    return true;
}

bool folder_handle::list(std::vector<listed_entry>& entries, int& code) const {
    entries.clear();
    // Read through a descriptor of its own, so that this one keeps its position.
    const int copy = open_at(static_cast<int>(handle_), ".", O_RDONLY | O_DIRECTORY);
    DIR* dir = copy < 0 ? nullptr : ::fdopendir(copy);
    if (dir == nullptr) {
        code = errno;
        if (copy >= 0) ::close(copy);
        return false;
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
        errno = 0;
    }
    code = errno;
    ::closedir(dir);
    if (code != 0) return false;
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        struct stat st {};
        // A name gone since the listing is left out, as readdir would not have shown it.
        if (::fstatat(static_cast<int>(handle_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const entry_type type = type_of(st.st_mode);
        entries.push_back({name, type, type == entry_type::file ? static_cast<std::uint64_t>(st.st_size) : 0,
                           id_of(st)});
    }
    return true;
}

std::optional<std::string> folder_handle::small_file(const fs::path& name, std::size_t limit) const {
    // Not blocking: a FIFO of that name must not hold the tool up.
    const int fd = open_at(static_cast<int>(handle_), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> bytes;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) <= limit) {
        std::string data(limit + 1, '\0');
        std::size_t got = 0;
        while (got < data.size()) {
            const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n < 0) got = data.size();   // unreadable: no content
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        if (got <= limit) bytes = data.substr(0, got);
    }
    ::close(fd);
    return bytes;
}

bool folder_handle::remove_entry(const fs::path& name, int& code) const {
    if (::unlinkat(static_cast<int>(handle_), name.c_str(), 0) == 0) return true;
    code = errno;
    return false;
}

bool folder_handle::remove_folder(const fs::path& name, folder_handle&& folder, int& code) const {
    folder = folder_handle();   // closed first
    if (::unlinkat(static_cast<int>(handle_), name.c_str(), AT_REMOVEDIR) == 0) return true;
    code = errno;
    return false;
}

bool is_link_or_file(int code) { return code == ELOOP || code == ENOTDIR; }

// ---- the user's cache folder -----------------------------------------------------------------

fs::path default_cache_root() {
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') return xdg;
    const char* home = std::getenv("HOME");
    if (!home || !*home) throw error("neither XDG_CACHE_HOME nor HOME is set");
    return fs::path(home) / ".cache";
}

}  // namespace onefile

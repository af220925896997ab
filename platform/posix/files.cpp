// Files and directories on the POSIX side: opening and writing, folders, path names, the known
// folders (trees.cpp removes whole trees).
#include "posix.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>

namespace pal::os {
namespace {

// The home folder: HOME, else the password entry.
const char* home_folder() {
    const char* home = std::getenv("HOME");
    if (home && *home) return home;
    passwd* entry = getpwuid(getuid());
    return entry && entry->pw_dir ? entry->pw_dir : nullptr;
}

// A UTF-8 folder, with `below` appended when given, into the buffer of sh_get_folder_path.
std::int32_t give_folder_utf8(const char* folder, const char* below, char16_t* buffer) {
    std::size_t a = std::strlen(folder), b = below ? std::strlen(below) : 0;
    char* joined = static_cast<char*>(std::malloc(a + b + 1));
    if (!joined) return static_cast<std::int32_t>(0x8007000E);   // E_OUTOFMEMORY
    std::memcpy(joined, folder, a);
    if (b) std::memcpy(joined + a, below, b);
    joined[a + b] = 0;
    char16_t* wide = to_utf16(joined, true, nullptr);
    std::free(joined);
    if (!wide) return static_cast<std::int32_t>(0x8007000E);
    std::int32_t result = give_folder(wide, buffer);
    std::free(wide);
    return result;
}

// The unpack directory of this process, once created or checked: its descriptor and its path.
// Paths below it are reached through the descriptor, one component at a time, no link followed.
int anchor_fd = -1;
char* anchor_path = nullptr;

// The folder below the anchor that the last change reached (its path relative to the anchor and
// its descriptor): records come grouped by folder, so the next file mostly goes there too and
// needs no walk. The anchor is private to this user, so nobody else can move that folder away.
// Only the thread that set the anchor keeps it; the writer threads of a parallel unpack walk
// from the anchor each time.
char* parent_name = nullptr;
int parent_fd = -1;
pthread_t anchor_thread;

void forget_parent() {
    if (parent_fd >= 0) close(parent_fd);
    std::free(parent_name);
    parent_fd = -1;
    parent_name = nullptr;
}

void set_anchor(int fd, char* path) {
    forget_parent();
    if (anchor_fd >= 0) close(anchor_fd);
    std::free(anchor_path);
    anchor_fd = fd;
    anchor_path = path;
    anchor_thread = pthread_self();
}

// The part of `name` below the anchor, or null when it lies elsewhere.
const char* below_anchor(const char* name) {
    if (anchor_fd < 0) return nullptr;
    std::size_t n = std::strlen(anchor_path);
    if (std::strncmp(name, anchor_path, n) != 0 || name[n] != '/' || name[n + 1] == 0) return nullptr;
    return name + n + 1;
}

// Opens the directory that holds `rest` (relative to the anchor), walking its components with
// O_NOFOLLOW; *last is the final component. -1 with errno set on failure; the anchor itself is
// returned as a duplicate, so that the caller always closes what it gets.
int open_parent(const char* rest, const char** last) {
    int fd = fcntl(anchor_fd, F_DUPFD_CLOEXEC, 0);
    const char* s = rest;
    for (;;) {
        const char* slash = std::strchr(s, '/');
        if (!slash) {
            *last = s;
            return fd;
        }
        // One component in a buffer of its own: no std::string, so the launcher needs no C++
        // runtime library (loading it costs a warm start more than everything else it does).
        char component[NAME_MAX + 1];
        std::size_t n = static_cast<std::size_t>(slash - s);
        if (n > NAME_MAX) {
            if (fd >= 0) close(fd);
            errno = ENAMETOOLONG;
            return -1;
        }
        std::memcpy(component, s, n);
        component[n] = 0;
        int next = fd < 0 ? -1 : openat(fd, component, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int saved = errno;
        if (fd >= 0) close(fd);
        errno = saved;
        if (next < 0) return -1;
        fd = next;
        s = slash + 1;
    }
}

// Runs op(directory descriptor, final component) on the directory that holds `rest` (relative
// to the anchor): the anchor itself, the folder reached last, or one reached with open_parent,
// which is then kept as the folder reached last; -1 with errno set when it cannot be reached.
// A kept folder that has gone since (ENOENT) is walked to afresh.
template <class Operation>
int at_parent(const char* rest, Operation op) {
    const char* slash = std::strrchr(rest, '/');
    if (!slash) return op(anchor_fd, rest);
    std::size_t n = static_cast<std::size_t>(slash - rest);
    if (!pthread_equal(pthread_self(), anchor_thread)) {
        const char* last = nullptr;
        int dir = open_parent(rest, &last);
        if (dir < 0) return -1;
        int result = op(dir, last);
        int saved = errno;
        close(dir);
        errno = saved;
        return result;
    }
    if (parent_fd >= 0 && std::strlen(parent_name) == n && std::memcmp(parent_name, rest, n) == 0) {
        int result = op(parent_fd, slash + 1);
        if (result >= 0 || errno != ENOENT) return result;
    }
    forget_parent();
    const char* last = nullptr;
    int dir = open_parent(rest, &last);
    if (dir < 0) return -1;
    int result = op(dir, last);
    int saved = errno;
    auto* name = static_cast<char*>(std::malloc(n + 1));
    if (name) {
        std::memcpy(name, rest, n);
        name[n] = 0;
        parent_name = name;
        parent_fd = dir;
    } else {
        close(dir);
    }
    errno = saved;
    return result;
}

// Opens a directory without following a link and checks that it is the caller's own and
// writable by nobody else; -1 (error_access_denied when it is someone else's) otherwise.
int open_private(const char* name) {
    int fd = open(name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        set_path_error(errno == ELOOP ? ENOTDIR : errno, name);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        close(fd);
        set_error(error_access_denied);
        return -1;
    }
    return fd;
}

}  // namespace

char* anchored_path(const char* name) {
    const char* rest = below_anchor(name);
    if (!rest) return nullptr;
    std::size_t n = std::strlen(rest) + 64;
    char* out = static_cast<char*>(std::malloc(n));
    if (out) std::snprintf(out, n, "/proc/self/fd/%d/%s", anchor_fd, rest);
    return out;
}

// readlink into a heap text; null with the error set on failure.
char* read_link(const char* path) {
    for (std::size_t capacity = 256;; capacity *= 2) {
        char* out = static_cast<char*>(std::malloc(capacity));
        if (!out) {
            set_error(error_not_enough_memory);
            return nullptr;
        }
        ssize_t n = readlink(path, out, capacity);
        if (n < 0) {
            set_errno_error(errno);
            std::free(out);
            return nullptr;
        }
        if (static_cast<std::size_t>(n) < capacity) {
            out[n] = 0;
            return out;
        }
        std::free(out);
        if (capacity > (1u << 20)) {
            set_error(error_filename_exced_range);
            return nullptr;
        }
    }
}

handle create_file(const char16_t* path, std::uint32_t desired_access, std::uint32_t share_mode,
                   std::uint32_t creation_disposition, std::uint32_t flags_and_attributes) {
    (void)share_mode;
    (void)flags_and_attributes;
    constexpr std::uint32_t generic_read = 0x80000000;
    int flags = O_CLOEXEC;
    switch (creation_disposition) {
    case create_always: flags |= O_CREAT | O_TRUNC; break;
    case create_new:
    case open_existing: break;
    default:
        set_error(error_invalid_parameter);
        return invalid_handle();
    }
    bool reads = desired_access & generic_read, writes = desired_access & generic_write;
    if (reads && writes) flags |= O_RDWR;
    else if (writes) flags |= O_WRONLY;
    else if (reads || (flags & O_CREAT)) flags |= O_RDONLY;
    else flags |= O_PATH;   // no access: only the right to ask about the file
    char* name = path ? to_utf8(path, true) : nullptr;
    if (!name) {
        if (!path) set_error(error_invalid_parameter);
        return invalid_handle();
    }
    if (creation_disposition == create_new) flags |= O_CREAT | O_EXCL;
    if (flags_and_attributes & file_flag_open_reparse_point) flags |= O_NOFOLLOW;
    int fd = -1;
    if (const char* rest = below_anchor(name)) {
        // Below the unpack directory everything is the user's alone (set_file_executable adds x).
        fd = at_parent(rest, [&](int dir, const char* last) { return openat(dir, last, flags | O_NOFOLLOW, 0600); });
    } else {
        fd = open(name, flags, 0644);
    }
    if (fd < 0 && errno == EEXIST) set_error(error_file_exists);
    else if (fd < 0) set_path_error(errno == ELOOP ? EACCES : errno, name);
    std::free(name);
    if (fd < 0) return invalid_handle();
    struct stat st;
    if ((flags & O_PATH) && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);   // Windows opens directories only with backup semantics
        set_error(error_access_denied);
        return invalid_handle();
    }
    return pal_unix_fd_handle(fd);
}

bool set_file_executable(handle file) {
    int fd = pal_unix_handle_fd(file);
    if (fd < 0 || fchmod(fd, 0700) != 0) {
        set_errno_error(fd < 0 ? EBADF : errno);
        return false;
    }
    return true;
}

bool write_file(handle file, const void* data, std::uint32_t size, std::uint32_t* written) {
    if (written) *written = 0;
    int fd = pal_unix_handle_fd(file);
    if (fd < 0) {
        set_error(error_invalid_handle);
        return false;
    }
    auto* bytes = static_cast<const unsigned char*>(data);
    std::uint32_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            set_errno_error(n < 0 ? errno : ENOSPC);
            if (written) *written = done;
            return false;
        }
        done += static_cast<std::uint32_t>(n);
    }
    if (written) *written = done;
    return true;
}

namespace {

// One change at `path`: `anchored(directory, last)` below the anchor, `plain(name)` elsewhere,
// each 0 on success; on failure `report(errno, name)` sets the error.
template <class Anchored, class Plain>
bool change_path(const char16_t* path, Anchored anchored, Plain plain, void (*report)(int, const char*)) {
    char* name = path ? to_utf8(path, true) : nullptr;
    if (!name) {
        if (!path) set_error(error_invalid_parameter);
        return false;
    }
    const char* rest = below_anchor(name);
    bool ok = (rest ? at_parent(rest, anchored) : plain(name)) == 0;
    if (!ok) report(errno, name);
    std::free(name);
    return ok;
}

}  // namespace

bool create_directory(const char16_t* path) {
    return change_path(
        path, [](int dir, const char* last) { return mkdirat(dir, last, 0700); },
        [](const char* name) { return mkdir(name, 0700); },
        [](int error, const char*) { set_error(error == ENOENT ? error_path_not_found : map_errno(error)); });
}

bool delete_file(const char16_t* path) {
    return change_path(
        path, [](int dir, const char* last) { return unlinkat(dir, last, 0); },
        [](const char* name) { return unlink(name); }, set_path_error);
}

bool current_user_sid(char16_t* buffer, std::size_t capacity) {
    // The form Samba gives a Unix user: S-1-22-1-<uid>.
    char text[64];
    std::snprintf(text, sizeof text, "S-1-22-1-%lu", static_cast<unsigned long>(geteuid()));
    if (std::strlen(text) + 1 > capacity) return false;
    for (std::size_t i = 0;; ++i) {
        buffer[i] = static_cast<char16_t>(text[i]);
        if (text[i] == 0) return true;
    }
}

bool process_elevated() { return geteuid() == 0; }

namespace {

// Makes the directory `path` (when `make`), then opens it as the anchor if it is private.
bool anchor_private_directory(const char16_t* path, bool make) {
    char* name = path ? to_utf8(path, true) : nullptr;
    if (!name) {
        if (!path) set_error(error_invalid_parameter);
        return false;
    }
    if (make && mkdir(name, 0700) != 0) {
        set_error(errno == ENOENT ? error_path_not_found : map_errno(errno));
        std::free(name);
        return false;
    }
    // Someone who may rename in the folder above could have put their own directory here in
    // the meantime: what is opened must be ours and private.
    int fd = open_private(name);
    if (fd < 0) {
        std::free(name);
        return false;
    }
    set_anchor(fd, name);
    return true;
}

}  // namespace

bool create_unpack_directory(const char16_t* path, const char16_t* descriptor) {
    (void)descriptor;   // owner-only permissions stand for it here
    return anchor_private_directory(path, true);
}

bool check_private_directory(const char16_t* path) { return anchor_private_directory(path, false); }

std::uint32_t get_file_attributes(const char16_t* path) {
    char* name = path ? to_utf8(path, true) : nullptr;
    if (!name) {
        if (!path) set_error(error_invalid_parameter);
        return invalid_file_attributes;
    }
    struct stat st;
    std::uint32_t result = invalid_file_attributes;
    if (stat(name, &st) == 0) result = S_ISDIR(st.st_mode) ? file_attribute_directory : file_attribute_normal;
    else set_path_error(errno, name);
    std::free(name);
    return result;
}

std::uint32_t get_full_path_name(const char16_t* path, std::uint32_t size, char16_t* buffer) {
    if (!path || !*path) {
        set_error(error_invalid_name);
        return 0;
    }
    auto is_separator = [](char16_t c) { return c == u'\\' || c == u'/'; };
    std::size_t length = text_length(path);
    char16_t* cwd = nullptr;
    std::size_t cwd_length = 0;
    if (!is_separator(path[0])) {
        char* here = getcwd(nullptr, 0);
        if (!here) {
            set_errno_error(errno);
            return 0;
        }
        cwd = to_utf16(here, true, &cwd_length);
        std::free(here);
        if (!cwd) return 0;
    }
    auto* out = static_cast<char16_t*>(std::malloc((cwd_length + length + 3) * sizeof(char16_t)));
    if (!out) {
        std::free(cwd);
        set_error(error_not_enough_memory);
        return 0;
    }
    // Fold the components of cwd + path: empty ones and "." vanish, ".." takes one back.
    std::size_t n = 0;
    for (int part = 0; part < 2; ++part) {
        const char16_t* s = part == 0 ? cwd : path;
        if (!s) continue;
        while (*s) {
            while (is_separator(*s)) ++s;
            const char16_t* start = s;
            while (*s && !is_separator(*s)) ++s;
            std::size_t k = static_cast<std::size_t>(s - start);
            if (k == 0 || (k == 1 && start[0] == u'.')) continue;
            if (k == 2 && start[0] == u'.' && start[1] == u'.') {
                while (n > 0 && out[n - 1] != u'\\') --n;
                if (n > 0) --n;
                continue;
            }
            out[n++] = u'\\';
            for (std::size_t i = 0; i < k; ++i) out[n++] = start[i];
        }
    }
    if (n == 0 || is_separator(path[length - 1])) out[n++] = u'\\';
    std::uint32_t result = give_text(out, n, buffer, size);
    std::free(out);
    std::free(cwd);
    return result;
}

std::uint32_t get_short_path_name(const char16_t* path, char16_t* buffer, std::uint32_t size) {
    char* name = path ? to_utf8(path, true) : nullptr;
    if (!name) {
        if (!path) set_error(error_invalid_parameter);
        return 0;
    }
    struct stat st;
    bool there = *name && stat(name, &st) == 0;
    if (!there) {
        if (*name) set_path_error(errno, name);
        else set_error(error_invalid_name);
    }
    std::free(name);
    if (!there) return 0;
    return give_text(path, text_length(path), size ? buffer : nullptr, size);   // no short names here
}

std::uint32_t get_temp_path(std::uint32_t size, char16_t* buffer) {
    const char* folder = std::getenv("TMPDIR");
    if (!folder || !*folder) folder = "/tmp";
    std::size_t n = 0;
    char16_t* wide = to_utf16(folder, true, &n);
    if (!wide) return 0;
    auto* text = static_cast<char16_t*>(std::malloc((n + 2) * sizeof(char16_t)));
    std::uint32_t result = 0;
    if (text) {
        std::memcpy(text, wide, n * sizeof(char16_t));
        if (n == 0 || text[n - 1] != u'\\') text[n++] = u'\\';
        text[n] = 0;
        result = give_text(text, n, buffer, size);
    } else {
        set_error(error_not_enough_memory);
    }
    std::free(text);
    std::free(wide);
    return result;
}

std::int32_t sh_get_folder_path(std::int32_t csidl, char16_t* buffer) {
    constexpr auto invalid_argument = static_cast<std::int32_t>(0x80070057);
    if (!buffer) return invalid_argument;
    if (csidl == csidl_profile) {
        const char* home = home_folder();
        return home ? give_folder_utf8(home, nullptr, buffer) : static_cast<std::int32_t>(0x80004005);
    }
    if (csidl == csidl_local_appdata) {
        const char* cache = std::getenv("XDG_CACHE_HOME");
        if (cache && cache[0] == '/') return give_folder_utf8(cache, nullptr, buffer);
        const char* home = home_folder();
        return home ? give_folder_utf8(home, "/.cache", buffer) : static_cast<std::int32_t>(0x80004005);
    }
    return invalid_argument;
}

}  // namespace pal::os

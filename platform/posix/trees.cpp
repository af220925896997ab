// Trees and run tokens on the POSIX side: removal of a whole tree relative to directory
// descriptors, the flock'ed liveness token of a run, and the folder search.
#include "posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace pal::os {
namespace {

bool gone(int error) { return error == ENOENT; }

// Removes everything below the directory open as `fd` (taken over and closed); `device` is the
// tree's file system: a mount point below is not entered (its removal then fails).
bool remove_contents(int fd, dev_t device) {
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return false;
    }
    bool ok = true;
    while (dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        // The entry's type says what it is; only a file system that does not tell costs a stat.
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (!gone(errno)) ok = false;
                continue;
            }
            type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
        }
        if (type == DT_DIR) {
            // Opened without following a link; what is open is then checked to be a directory
            // on the tree's file system, whatever stands at the name by now.
            int sub = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                if (!gone(errno)) ok = false;
                continue;
            }
            struct stat opened;
            if (fstat(sub, &opened) != 0 || opened.st_dev != device) {
                close(sub);   // a mount point: not entered, and its removal fails below
            } else if (!remove_contents(sub, device)) {
                ok = false;
            }
            if (unlinkat(fd, name, AT_REMOVEDIR) != 0 && !gone(errno)) ok = false;
        } else if (unlinkat(fd, name, 0) != 0 && !gone(errno)) {
            ok = false;
        }
    }
    closedir(dir);
    return ok;
}

// Whether the descriptor holds exactly `marker` and nothing more, or nothing at all: a run ended
// between creating its token and writing the marker leaves it empty.
bool holds_marker(int fd, const char* marker) {
    std::size_t n = std::strlen(marker);
    char buffer[256];
    if (n >= sizeof buffer) return false;
    ssize_t got = pread(fd, buffer, sizeof buffer, 0);
    return got == 0 || (got == static_cast<ssize_t>(n) && std::memcmp(buffer, marker, n) == 0);
}

struct search {
    DIR* dir;
    char* prefix;   // the part of the name before '*' (the whole name when there is none)
    char* suffix;   // after '*', null when there is none
};

bool matches(const search& s, const char* name) {
    std::size_t n = std::strlen(name), p = std::strlen(s.prefix);
    if (std::strncmp(name, s.prefix, p) != 0) return false;
    if (!s.suffix) return n == p;
    std::size_t k = std::strlen(s.suffix);
    return n >= p + k && std::strcmp(name + n - k, s.suffix) == 0;
}

bool next_match(search& s, char16_t* name, std::uint32_t capacity) {
    while (dirent* entry = readdir(s.dir)) {
        const char* found = entry->d_name;
        if (std::strcmp(found, ".") == 0 || std::strcmp(found, "..") == 0 || !matches(s, found)) continue;
        std::size_t units = 0;
        char16_t* wide = to_utf16(found, false, &units);
        if (!wide) return false;
        bool fits = units < capacity;
        if (fits) std::memcpy(name, wide, (units + 1) * sizeof(char16_t));
        std::free(wide);
        if (fits) return true;
    }
    set_error(error_no_more_files);
    return false;
}

}  // namespace

bool remove_tree(const char16_t* path) {
    char* name = path ? to_utf8(path, true) : nullptr;
    if (!name) return false;
    bool ok = false;
    struct stat st;
    if (lstat(name, &st) != 0) {
        ok = gone(errno);
    } else if (!S_ISDIR(st.st_mode)) {
        ok = unlink(name) == 0 || gone(errno);
    } else {
        int fd = open(name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat opened;
        if (fd >= 0 && fstat(fd, &opened) == 0 && opened.st_ino == st.st_ino && opened.st_dev == st.st_dev) {
            ok = remove_contents(fd, opened.st_dev);
            // rmdir of the name itself: fails on a link put there meanwhile, which stays.
            ok = (rmdir(name) == 0 || gone(errno)) && ok;
        } else if (fd >= 0) {
            close(fd);
        }
    }
    if (!ok && errno != 0) set_errno_error(errno);
    std::free(name);
    return ok;
}

handle create_run_token(const char16_t* path, const char* marker) {
    char* name = path ? to_utf8(path, true) : nullptr;
    if (!name) return invalid_handle();
    // No close-on-exec: the child and everything it starts inherit the descriptor and its lock.
    int fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) set_path_error(errno, name);
    std::free(name);
    if (fd < 0) return invalid_handle();
    std::size_t n = std::strlen(marker);
    if (flock(fd, LOCK_EX) != 0 || write(fd, marker, n) != static_cast<ssize_t>(n)) {
        set_errno_error(errno);
        close(fd);
        return invalid_handle();
    }
    return pal_unix_fd_handle(fd);
}

handle claim_run_token(const char16_t* path, const char* marker) {
    char* name = path ? to_utf8(path, true) : nullptr;
    if (!name) return invalid_handle();
    int fd = open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) set_path_error(errno, name);
    std::free(name);
    if (fd < 0) return invalid_handle();
    struct stat st;
    bool ours = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
    if (!ours || flock(fd, LOCK_EX | LOCK_NB) != 0 || !holds_marker(fd, marker)) {
        set_error(ours ? error_sharing_violation : error_access_denied);
        close(fd);
        return invalid_handle();
    }
    return pal_unix_fd_handle(fd);
}

bool delete_run_token(handle token, const char16_t* path) {
    if (pal_unix_handle_fd(token) < 0) {
        set_error(error_invalid_handle);
        return false;
    }
    char* name = path ? to_utf8(path, true) : nullptr;
    if (!name) return false;
    bool ok = unlink(name) == 0 || gone(errno);
    if (!ok) set_errno_error(errno);
    std::free(name);
    return ok;
}

handle find_first_file(const char16_t* pattern, char16_t* name, std::uint32_t capacity) {
    char* text = pattern ? to_utf8(pattern, true) : nullptr;
    if (!text) return invalid_handle();
    char* slash = std::strrchr(text, '/');
    if (!slash) {
        std::free(text);
        set_error(error_invalid_parameter);
        return invalid_handle();
    }
    *slash = 0;
    auto* s = static_cast<search*>(std::calloc(1, sizeof(search)));
    if (s) s->dir = opendir(*text ? text : "/");
    if (!s || !s->dir) {
        if (s) set_path_error(errno, text);
        else set_error(error_not_enough_memory);
        std::free(s);
        std::free(text);
        return invalid_handle();
    }
    char* star = std::strchr(slash + 1, '*');
    if (star) *star = 0;
    s->prefix = strdup(slash + 1);
    s->suffix = star ? strdup(star + 1) : nullptr;
    std::free(text);
    auto result = reinterpret_cast<handle>(s);
    if (!s->prefix || (star && !s->suffix) || !next_match(*s, name, capacity)) {
        find_close(result);
        return invalid_handle();
    }
    return result;
}

bool find_next_file(handle search_handle, char16_t* name, std::uint32_t capacity) {
    return next_match(*reinterpret_cast<search*>(search_handle), name, capacity);
}

bool find_close(handle search_handle) {
    auto* s = reinterpret_cast<search*>(search_handle);
    closedir(s->dir);
    std::free(s->prefix);
    std::free(s->suffix);
    std::free(s);
    return true;
}

}  // namespace pal::os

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
#include <cstdio>
#include <cstring>
#include <initializer_list>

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

// Whether the descriptor's content begins with `marker`, or is empty (a run ended between
// creating its token and writing it); up to capacity - 1 bytes of it go to `content`.
bool holds_marker(int fd, const char* marker, char* content, std::size_t capacity) {
    std::size_t n = std::strlen(marker);
    char buffer[8192];
    if (n >= sizeof buffer) return false;
    ssize_t got = pread(fd, buffer, sizeof buffer - 1, 0);
    if (got < 0) return false;
    buffer[got] = 0;
    if (got != 0 && (static_cast<std::size_t>(got) < n || std::memcmp(buffer, marker, n) != 0)) return false;
    if (capacity > 0) {
        std::size_t k = static_cast<std::size_t>(got) < capacity ? static_cast<std::size_t>(got) : capacity - 1;
        std::memcpy(content, buffer, k);
        content[k] = 0;
    }
    return true;
}

// Whether the link text `target` (a path the kernel gives) lies in `tree` or is it.
bool inside(const char* target, const char* tree, std::size_t n) {
    return std::strncmp(target, tree, n) == 0 && (target[n] == 0 || target[n] == '/');
}

// Whether the /proc link `link` points into `tree`.
bool link_inside(const char* link, const char* tree, std::size_t n) {
    char target[4096];
    ssize_t got = readlink(link, target, sizeof target - 1);
    if (got <= 0) return false;
    target[got] = 0;
    return inside(target, tree, n);
}

// Whether the process `pid` uses `tree`: its directories, its executable, its mappings, its files.
bool process_uses(const char* pid, const char* tree, std::size_t n) {
    char path[64];
    for (const char* what : {"cwd", "root", "exe"}) {
        std::snprintf(path, sizeof path, "/proc/%s/%s", pid, what);
        if (link_inside(path, tree, n)) return true;
    }
    std::snprintf(path, sizeof path, "/proc/%s/maps", pid);
    if (FILE* maps = std::fopen(path, "re")) {
        char line[4096 + 256];
        bool found = false;
        while (!found && std::fgets(line, sizeof line, maps)) {
            const char* file = std::strchr(line, '/');
            if (file == nullptr) continue;
            line[std::strcspn(line, "\n")] = 0;
            found = inside(file, tree, n);   // a deleted file keeps its path, " (deleted)" after it
        }
        std::fclose(maps);
        if (found) return true;
    }
    std::snprintf(path, sizeof path, "/proc/%s/fd", pid);
    DIR* fds = opendir(path);
    if (fds == nullptr) return false;
    bool found = false;
    while (!found) {
        dirent* entry = readdir(fds);
        if (entry == nullptr) break;
        if (entry->d_name[0] == '.') continue;
        char link[96];
        std::snprintf(link, sizeof link, "/proc/%s/fd/%s", pid, entry->d_name);
        found = link_inside(link, tree, n);
    }
    closedir(fds);
    return found;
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

handle create_run_token(const char16_t* path, const char* content) {
    char* name = path ? to_utf8(path, true) : nullptr;
    if (!name) return invalid_handle();
    std::size_t n = std::strlen(content);
    int fd = -1;
    // Unnamed in its folder first, written and locked, then linked into place whole: nobody ever
    // finds the token without its content. No close-on-exec: the child and everything it
    // starts inherit the descriptor and its lock.
    char* slash = std::strrchr(name, '/');
    if (slash != nullptr) {
        *slash = 0;
        fd = open(slash == name ? "/" : name, O_TMPFILE | O_RDWR, 0600);
        *slash = '/';
    }
    if (fd >= 0) {
        char self[64];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        if (flock(fd, LOCK_EX) != 0 || write(fd, content, n) != static_cast<ssize_t>(n) ||
            linkat(AT_FDCWD, self, AT_FDCWD, name, AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST) set_error(error_file_exists);   // as CREATE_NEW reports it
            else set_path_error(errno, name);
            close(fd);
            std::free(name);
            return invalid_handle();
        }
        std::free(name);
        return pal_unix_fd_handle(fd);
    }
    // A file system without unnamed files: made by name, then written at once.
    fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == EEXIST) set_error(error_file_exists);
    else if (fd < 0) set_path_error(errno, name);
    std::free(name);
    if (fd < 0) return invalid_handle();
    if (flock(fd, LOCK_EX) != 0 || write(fd, content, n) != static_cast<ssize_t>(n)) {
        set_errno_error(errno);
        close(fd);
        return invalid_handle();
    }
    return pal_unix_fd_handle(fd);
}

bool add_to_run_token(handle token, const char* text) {
    int fd = pal_unix_handle_fd(token);
    std::size_t n = std::strlen(text);
    if (fd < 0 || write(fd, text, n) != static_cast<ssize_t>(n)) {
        set_errno_error(fd < 0 ? EBADF : errno);
        return false;
    }
    return true;
}

handle claim_run_token(const char16_t* path, const char* marker, char* content, std::size_t capacity) {
    char* name = path ? to_utf8(path, true) : nullptr;
    if (!name) return invalid_handle();
    int fd = open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) set_path_error(errno, name);
    std::free(name);
    if (fd < 0) return invalid_handle();
    struct stat st;
    // One link: a second name (a hard link someone made to a file of the user's) is no token.
    bool ours = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1 &&
                (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    if (!ours || flock(fd, LOCK_EX | LOCK_NB) != 0 || !holds_marker(fd, marker, content, capacity)) {
        set_error(ours ? error_sharing_violation : error_access_denied);
        close(fd);
        return invalid_handle();
    }
    return pal_unix_fd_handle(fd);
}

bool get_directory_identity(const char16_t* path, char* out, std::size_t capacity) {
    char* name = path ? to_utf8(path, true) : nullptr;
    if (!name) return false;
    // The inode number and, since a number is given again to a later directory, its birth to the
    // nanosecond where the file system keeps it (the last status change would not do: it moves
    // whenever an entry is added).
    struct statx st;
    bool ok = statx(AT_FDCWD, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME, &st) == 0;
    if (!ok) set_path_error(errno, name);
    std::free(name);
    if (!ok) return false;
    if (!S_ISDIR(st.stx_mode)) {
        set_error(error_access_denied);
        return false;
    }
    const struct statx_timestamp born = (st.stx_mask & STATX_BTIME) ? st.stx_btime : statx_timestamp{};
    int n = std::snprintf(out, capacity, "%x.%x:%llx:%llx.%x", st.stx_dev_major, st.stx_dev_minor,
                          static_cast<unsigned long long>(st.stx_ino), static_cast<long long>(born.tv_sec),
                          born.tv_nsec);
    return n > 0 && static_cast<std::size_t>(n) < capacity;
}

bool tree_in_use(const char16_t* path, const char16_t* entry) {
    (void)entry;   // every file of the tree counts
    char* name = path ? to_utf8(path, true) : nullptr;
    if (!name) return true;
    char* real = realpath(name, nullptr);
    std::free(name);
    if (real == nullptr) return false;   // gone
    std::size_t n = std::strlen(real);
    bool used = false;
    char self[32];
    std::snprintf(self, sizeof self, "%d", static_cast<int>(getpid()));   // about to remove it itself
    DIR* processes = opendir("/proc");
    if (processes == nullptr) used = true;   // cannot tell: take it as used
    while (!used && processes != nullptr) {
        dirent* process = readdir(processes);
        if (process == nullptr) break;
        if (process->d_name[0] < '0' || process->d_name[0] > '9' || std::strcmp(process->d_name, self) == 0) continue;
        used = process_uses(process->d_name, real, n);
    }
    if (processes != nullptr) closedir(processes);
    std::free(real);
    return used;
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

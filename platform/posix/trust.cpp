// The trusted-path walk on the POSIX side: from "/" down, one component at a time through
// directory descriptors, each folder checked on what was opened, links followed only when they
// are the user's or root's.
#include "posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

namespace pal::os {
namespace {

constexpr int link_limit = 40;   // as the kernel's own resolution
constexpr std::size_t text_limit = 2 * PATH_MAX;

bool owned_by_us(const struct stat& st) { return st.st_uid == 0 || st.st_uid == geteuid(); }

// A folder that nobody else can change: ours or root's, and writable by nobody else unless
// sticky, where others may add entries but only an entry's owner may rename or delete it.
bool folder_trusted(const struct stat& st) {
    if (!S_ISDIR(st.st_mode) || !owned_by_us(st)) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

struct walk {
    int fd = -1;
    char walked[text_limit];    // the folders passed so far, as a path
    char pending[text_limit];   // what is still to walk
    std::size_t walked_length = 0;

    ~walk() {
        if (fd >= 0) close(fd);
    }

    bool restart_at_root() {
        if (fd >= 0) close(fd);
        fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        std::strcpy(walked, "/");
        walked_length = 1;
        return fd >= 0;
    }

    // walked += "/" + component (no slash after the root itself); false when it does not fit.
    bool push(const char* component, std::size_t n) {
        std::size_t extra = (walked_length > 1 ? 1 : 0) + n;
        if (walked_length + extra + 1 > text_limit) return false;
        if (walked_length > 1) walked[walked_length++] = '/';
        std::memcpy(walked + walked_length, component, n);
        walked_length += n;
        walked[walked_length] = 0;
        return true;
    }

    void pop() {
        while (walked_length > 1 && walked[walked_length - 1] != '/') --walked_length;
        if (walked_length > 1) --walked_length;
        walked[walked_length] = 0;
    }
};

// The failure of the walk at `where` (a POSIX path) with `code`, `where` in the launcher's form.
bool refuse(const char* where, std::uint32_t code, char16_t* untrusted, std::uint32_t capacity) {
    std::size_t units = 0;
    char16_t* wide = to_utf16(where, true, &units);
    if (wide != nullptr) {
        text_copy(untrusted, capacity, wide);
        std::free(wide);
    }
    set_error(code);
    return false;
}

}  // namespace

bool check_trusted_path(const char16_t* path, char16_t* untrusted, std::uint32_t capacity) {
    char* name = path ? to_utf8(path, true) : nullptr;
    if (!name) {
        if (!path) set_error(error_invalid_parameter);
        return false;
    }
    auto* w = static_cast<walk*>(std::malloc(sizeof(walk)));
    if (!w) {
        std::free(name);
        set_error(error_not_enough_memory);
        return false;
    }
    new (w) walk;
    bool ok = false;
    std::size_t n = std::strlen(name);
    if (name[0] != '/' || n + 1 > text_limit) {
        ok = refuse(name, error_invalid_name, untrusted, capacity);
    } else {
        std::memcpy(w->pending, name, n + 1);
        ok = w->restart_at_root();
        struct stat st;
        if (!ok) set_errno_error(errno);
        if (ok && (fstat(w->fd, &st) != 0 || !folder_trusted(st)))
            ok = refuse("/", error_access_denied, untrusted, capacity);
        int links = 0;
        const char* at = w->pending;
        while (ok) {
            while (*at == '/') ++at;
            if (*at == 0) break;
            const char* end = std::strchr(at, '/');
            std::size_t k = end ? static_cast<std::size_t>(end - at) : std::strlen(at);
            char component[NAME_MAX + 1];
            if (k > NAME_MAX) {
                ok = refuse(name, error_filename_exced_range, untrusted, capacity);
                break;
            }
            std::memcpy(component, at, k);
            component[k] = 0;
            at += k;
            if (std::strcmp(component, ".") == 0) continue;
            if (std::strcmp(component, "..") == 0) {
                // Back to a folder this walk has passed and checked already.
                int up = openat(w->fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
                if (up < 0) {
                    ok = refuse(w->walked, map_errno(errno), untrusted, capacity);
                    break;
                }
                close(w->fd);
                w->fd = up;
                w->pop();
                continue;
            }
            if (!w->push(component, k)) {
                ok = refuse(name, error_filename_exced_range, untrusted, capacity);
                break;
            }
            struct stat entry;
            if (fstatat(w->fd, component, &entry, AT_SYMLINK_NOFOLLOW) != 0) {
                ok = refuse(w->walked, errno == ENOENT ? error_path_not_found : map_errno(errno), untrusted, capacity);
                break;
            }
            if (S_ISLNK(entry.st_mode)) {
                // Only a link that nobody else made can lead on; its target is walked in its place.
                if (!owned_by_us(entry) || ++links > link_limit) {
                    ok = refuse(w->walked, error_access_denied, untrusted, capacity);
                    break;
                }
                char target[text_limit];
                ssize_t got = readlinkat(w->fd, component, target, sizeof target - 1);
                std::size_t rest = std::strlen(at);
                if (got <= 0 || static_cast<std::size_t>(got) + rest + 2 > text_limit) {
                    ok = refuse(w->walked, error_access_denied, untrusted, capacity);
                    break;
                }
                target[got] = 0;
                char joined[text_limit];
                std::memcpy(joined, target, static_cast<std::size_t>(got));
                joined[got] = '/';
                std::memcpy(joined + got + 1, at, rest + 1);
                std::memcpy(w->pending, joined, static_cast<std::size_t>(got) + rest + 2);
                at = w->pending;
                w->pop();
                if (target[0] == '/' && !w->restart_at_root()) {
                    ok = refuse("/", map_errno(errno), untrusted, capacity);
                    break;
                }
                continue;
            }
            int next = openat(w->fd, component, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            struct stat opened;
            if (next < 0 || fstat(next, &opened) != 0) {
                int error = errno;
                if (next >= 0) close(next);
                ok = refuse(w->walked, error == ENOENT ? error_path_not_found : map_errno(error), untrusted, capacity);
                break;
            }
            close(w->fd);
            w->fd = next;
            if (!folder_trusted(opened)) ok = refuse(w->walked, error_access_denied, untrusted, capacity);
        }
    }
    w->~walk();
    std::free(w);
    std::free(name);
    return ok;
}

}  // namespace pal::os

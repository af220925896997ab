// What the cache of unpacked trees needs on the POSIX side: reading, renaming without replacing,
// sizes and private directories.
#include "posix.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace pal::os {

// A single read that may return fewer bytes than `size`; at end of file it succeeds with `*read`
// 0. `*read` is zeroed before the handle is looked up, so a failed call leaves 0 there too.
bool read_file(handle file, void* data, std::uint32_t size, std::uint32_t* read) {
    if (read) *read = 0;
    int fd = pal_unix_handle_fd(file);
    if (fd < 0) {
        set_error(error_invalid_handle);
        return false;
    }
    ssize_t n;
    // A signal that arrives before any data ends the call with EINTR, which is no failure of the
    // file, so the read starts again.
    do n = ::read(fd, data, size);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        set_errno_error(errno);
        return false;
    }
    if (read) *read = static_cast<std::uint32_t>(n);
    return true;
}

bool move_file(const char16_t* from, const char16_t* to) {
    char* a = from ? to_utf8(from, true) : nullptr;
    char* b = to ? to_utf8(to, true) : nullptr;
    bool ok = false;
    if (a && b) {
        // Never onto an existing entry: rename alone would replace an empty directory.
        ok = renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_NOREPLACE) == 0;
        // The path counts only for ENOENT, where set_path_error looks at the folder above it. A
        // taken target gives EEXIST and so error_already_exists. This runs before the frees
        // because it needs both errno and the names.
        if (!ok) set_path_error(errno, errno == ENOENT ? a : b);
    } else if (!from || !to) {
        set_error(error_invalid_parameter);
    }
    std::free(a);
    std::free(b);
    return ok;
}

bool get_file_attributes_ex(const char16_t* path, std::uint32_t* attributes, std::uint64_t* size) {
    char* name = path ? to_utf8(path, true) : nullptr;
    if (!name) {
        if (!path) set_error(error_invalid_parameter);
        return false;
    }
    struct stat st;
    // lstat does not follow a link: a link to a directory is reported as a normal file, with the
    // link's own size.
    bool ok = lstat(name, &st) == 0;
    if (ok) {
        if (attributes) *attributes = S_ISDIR(st.st_mode) ? file_attribute_directory : file_attribute_normal;
        if (size) *size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size);
    } else {
        set_path_error(errno, name);
    }
    std::free(name);
    return ok;
}

bool create_private_directory(const char16_t* path, const char16_t* descriptor) {
    (void)descriptor;   // owner-only permissions stand for the descriptor here
    return create_directory(path);
}

bool directory_is_private(const char16_t* path, bool elevated) {
    (void)elevated;   // root's own directories are the administrators' here
    char* name = path ? to_utf8(path, true) : nullptr;
    if (!name) {
        if (!path) set_error(error_invalid_parameter);
        return false;
    }
    struct stat st;
    bool there = lstat(name, &st) == 0;
    if (!there) set_path_error(errno, name);
    std::free(name);
    if (!there) return false;
    // The mode test masks with 022: 0755 passes, since others may read, while 0775 leaves 020 and
    // is refused. Because of lstat, a link to a private directory is refused as well.
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        set_error(error_access_denied);
        return false;
    }
    return true;
}

}  // namespace pal::os

// What the cache of unpacked trees needs on the POSIX side: reading, renaming without replacing,
// sizes, directory searches and private directories.
#include "posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace pal::os {

namespace {

// Open searches: the directory stream and the pattern of its last component, found by the
// handle of the stream's descriptor.
struct search_slot {
    DIR* stream;
    char pattern[1024];
};
search_slot searches[16];

search_slot* slot_of(handle search) {
    int fd = pal_unix_handle_fd(search);
    if (fd < 0) return nullptr;
    for (search_slot& slot : searches)
        if (slot.stream != nullptr && dirfd(slot.stream) == fd) return &slot;
    return nullptr;
}

// The next entry of the stream that matches the slot's pattern, into data.
bool next_match(search_slot* slot, find_data* data) {
    for (;;) {
        errno = 0;
        dirent* entry = readdir(slot->stream);
        if (entry == nullptr) {
            set_error(errno == 0 ? error_no_more_files : map_errno(errno));
            return false;
        }
        if (fnmatch(slot->pattern, entry->d_name, 0) != 0) continue;
        std::size_t units = 0;
        char16_t* wide = to_utf16(entry->d_name, false, &units);
        if (wide == nullptr) return false;
        if (units >= max_path) {
            std::free(wide);
            continue;   // a name Windows could not report either
        }
        std::memcpy(data->name, wide, (units + 1) * sizeof(char16_t));
        std::free(wide);
        struct stat st;
        bool directory = fstatat(dirfd(slot->stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISDIR(st.st_mode);
        data->attributes = directory ? file_attribute_directory : file_attribute_normal;
        return true;
    }
}

}  // namespace

bool read_file(handle file, void* data, std::uint32_t size, std::uint32_t* read) {
    if (read) *read = 0;
    int fd = pal_unix_handle_fd(file);
    if (fd < 0) {
        set_error(error_invalid_handle);
        return false;
    }
    ssize_t n;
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

handle find_first_file(const char16_t* pattern, find_data* data) {
    char* name = pattern ? to_utf8(pattern, true) : nullptr;
    if (!name || !data) {
        if (!pattern || !data) set_error(error_invalid_parameter);
        std::free(name);
        return invalid_handle();
    }
    char* slash = std::strrchr(name, '/');
    const char* last = slash ? slash + 1 : name;
    search_slot* slot = nullptr;
    for (search_slot& candidate : searches)
        if (candidate.stream == nullptr) slot = &candidate;
    if (slot == nullptr || std::strlen(last) >= sizeof slot->pattern) {
        set_error(error_not_enough_memory);
        std::free(name);
        return invalid_handle();
    }
    std::memmove(slot->pattern, last, std::strlen(last) + 1);
    if (slash) slash[slash == name ? 1 : 0] = 0;   // the folder; "/" for the root itself
    DIR* stream = opendir(slash ? name : ".");
    if (stream == nullptr) {
        set_path_error(errno, name);
        std::free(name);
        return invalid_handle();
    }
    std::free(name);
    slot->stream = stream;
    if (!next_match(slot, data)) {
        closedir(stream);
        slot->stream = nullptr;
        set_error(error_file_not_found);
        return invalid_handle();
    }
    return pal_unix_fd_handle(dirfd(stream));
}

bool find_next_file(handle search, find_data* data) {
    search_slot* slot = slot_of(search);
    if (slot == nullptr || !data) {
        set_error(error_invalid_handle);
        return false;
    }
    return next_match(slot, data);
}

bool find_close(handle search) {
    search_slot* slot = slot_of(search);
    if (slot == nullptr) {
        set_error(error_invalid_handle);
        return false;
    }
    closedir(slot->stream);
    slot->stream = nullptr;
    return true;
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
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        set_error(error_access_denied);
        return false;
    }
    return true;
}

}  // namespace pal::os

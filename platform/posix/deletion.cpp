// The files of a tree deleted by several threads on the POSIX side: directories are opened one
// below the other without following a link and handed out; every thread lists one directory at
// a time, unlinks what is no directory and hands on the directories it finds. A directory that
// its last user leaves empty is removed there and then, through its parent's descriptor: on
// file systems that discard freed blocks, removing a directory waits for the device, and these
// waits overlap as well.
#include "posix.h"
#include "platform/work.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace pal {
namespace {

// One deletion at a time (the console handler and the main thread may both clean up); a second
// caller goes on with its own deletion of the tree.
std::atomic<bool> deleting{false};

// A directory of the tree, open, with the users that keep it: its own listing and each
// directory below it not yet removed. The top has no parent; the caller's removal takes it.
struct directory {
    int fd;
    dev_t device;               // the tree's file system: a mount point below is never entered
    directory* parent;
    std::atomic<int> users;
    char name[1];   // its name in the parent, as long as needed
};

directory* open_directory(int fd, dev_t device, directory* parent, const char* name) {
    std::size_t n = std::strlen(name);
    void* block = std::malloc(sizeof(directory) + n);
    if (block == nullptr) return nullptr;
    auto* d = new (block) directory{fd, device, parent, {1}, {0}};
    std::memcpy(d->name, name, n + 1);
    return d;
}

// One user less; the last one closes the directory, removes it from its parent (it fails if
// anything is left in it, which the caller's removal then takes) and leaves the parent in turn.
void leave(directory* d) {
    while (d != nullptr && d->users.fetch_sub(1) == 1) {
        directory* parent = d->parent;
        close(d->fd);
        if (parent != nullptr) unlinkat(parent->fd, d->name, AT_REMOVEDIR);
        d->~directory();
        std::free(d);
        d = parent;
    }
}

// Unlinks every entry of the directory that is not a directory and hands on the directories.
void empty_directory(void* item) {
    auto* d = static_cast<directory*>(item);
    int listed = dup(d->fd);   // the listing's own; the directory's stays open for those below
    DIR* listing = listed >= 0 ? fdopendir(listed) : nullptr;
    if (listing == nullptr) {
        if (listed >= 0) close(listed);
        leave(d);
        return;
    }
    while (dirent* entry = readdir(listing)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        bool is_directory = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st;
            is_directory = fstatat(d->fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (!is_directory) {
            unlinkat(d->fd, name, 0);
            continue;
        }
        int fd = openat(d->fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        // A file system mounted below (a tmpfs or FUSE mount the application made) is left
        // alone, as the one-thread removal leaves it; its mount point's removal then fails.
        struct stat opened;
        if (fstat(fd, &opened) != 0 || opened.st_dev != d->device) {
            close(fd);
            continue;
        }
        directory* below = open_directory(fd, d->device, d, name);
        if (below == nullptr) {
            close(fd);
            continue;
        }
        d->users.fetch_add(1);
        hand_on_work(below);
    }
    closedir(listing);
    leave(d);
}

}  // namespace

void delete_files_below(const char16_t* path, int threads) {
    if (deleting.exchange(true)) return;
    char* name = os::to_utf8(path, true);
    int fd = name != nullptr ? open(name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
    std::free(name);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) != 0) {
        close(fd);
        fd = -1;
    }
    directory* top = fd >= 0 ? open_directory(fd, st.st_dev, nullptr, "") : nullptr;
    if (top == nullptr) {
        if (fd >= 0) close(fd);
        deleting = false;
        return;
    }
    run_work(top, threads, empty_directory);
    deleting = false;
}

}  // namespace pal

// The files of a tree deleted by several threads on the POSIX side: directories are opened one
// below the other without following a link and handed out as descriptors; every thread lists
// one directory at a time, unlinks what is no directory and hands on the directories it finds.
#include "posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace pal {
namespace {

constexpr int deletion_thread_limit = 64;
constexpr int pending_limit = 256;   // directories waiting; beyond, a thread takes one on itself

lock deletion_lock;
condition deletion_changed;
int pending[pending_limit];
int pending_count = 0;
int busy = 0;   // threads listing a directory
// One deletion at a time (the console handler and the main thread may both clean up); a second
// caller goes on with its own deletion of the tree.
std::atomic<bool> deleting{false};

void empty_directory(int fd);

// Hands the directory `fd` to any thread, or empties it here when the list is full.
void hand_on(int fd) {
    acquire_lock(&deletion_lock);
    if (pending_count < pending_limit) {
        pending[pending_count++] = fd;
        wake_all(&deletion_changed);
        release_lock(&deletion_lock);
        return;
    }
    release_lock(&deletion_lock);
    empty_directory(fd);
}

// Unlinks every entry of the directory `fd` that is not a directory; closes fd.
void empty_directory(int fd) {
    DIR* listing = fdopendir(fd);
    if (listing == nullptr) {
        close(fd);
        return;
    }
    while (dirent* entry = readdir(listing)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        bool directory = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st;
            directory = fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (!directory) {
            unlinkat(fd, name, 0);
            continue;
        }
        int below = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (below >= 0) hand_on(below);
    }
    closedir(listing);
}

void delete_files(void*) {
    acquire_lock(&deletion_lock);
    for (;;) {
        while (pending_count == 0 && busy > 0) wait_condition(&deletion_changed, &deletion_lock);
        if (pending_count == 0) break;
        int fd = pending[--pending_count];
        ++busy;
        release_lock(&deletion_lock);
        empty_directory(fd);
        acquire_lock(&deletion_lock);
        --busy;
        wake_all(&deletion_changed);
    }
    wake_all(&deletion_changed);
    release_lock(&deletion_lock);
}

}  // namespace

void delete_files_below(const char16_t* path, int threads) {
    if (deleting.exchange(true)) return;
    char* name = os::to_utf8(path, true);
    int root = name != nullptr ? open(name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
    std::free(name);
    if (root < 0) {
        deleting = false;
        return;
    }
    init_lock(&deletion_lock);
    init_condition(&deletion_changed);
    pending[0] = root;
    pending_count = 1;
    busy = 0;
    if (threads > deletion_thread_limit) threads = deletion_thread_limit;
    handle helpers[deletion_thread_limit];
    int started = 0;
    while (started + 1 < threads && (helpers[started] = start_thread(delete_files, nullptr)) != nullptr) ++started;
    delete_files(nullptr);
    for (int i = 0; i < started; ++i) join_thread(helpers[i]);
    deleting = false;
}

}  // namespace pal

// The files of a tree deleted by several threads on the POSIX side: directories are opened one
// below the other without following a link and handed out as descriptors; every thread lists
// one directory at a time, unlinks what is no directory and hands on the directories it finds.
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

namespace pal {
namespace {

// One deletion at a time (the console handler and the main thread may both clean up); a second
// caller goes on with its own deletion of the tree.
std::atomic<bool> deleting{false};

// Unlinks every entry of the directory (a descriptor) that is not a directory; closes it.
void empty_directory(void* item) {
    int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(item));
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
        if (below >= 0) hand_on_work(reinterpret_cast<void*>(static_cast<std::intptr_t>(below)));
    }
    closedir(listing);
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
    run_work(reinterpret_cast<void*>(static_cast<std::intptr_t>(root)), threads, empty_directory);
    deleting = false;
}

}  // namespace pal

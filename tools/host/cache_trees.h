// The trees that cached launchers keep below a cache root, for `onefile cache list|clear`.
//
// A cache root may lie in a folder that others can write to, and its contents may be anyone's,
// so nothing below the root is reached by a path: the root is opened once, and every folder below
// it is opened relative to its parent's descriptor without following a link (openat with
// O_NOFOLLOW | O_DIRECTORY) and compared, device and inode, with what the listing saw. Files are
// removed relative to those descriptors (unlinkat), so a folder that someone replaces by a link
// after the listing is never followed, and the removal ends at mount points.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/host/files.h"

namespace onefile {

// Which folder a descriptor or a name stood for when it was listed.
struct folder_id {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const folder_id&) const = default;
};

struct listed_folder {
    std::string name;
    folder_id id;
};

// One committed tree: a folder holding a cache marker.
struct cached_tree {
    std::filesystem::path path;              // the resolved root and the folders below it, as shown
    std::vector<listed_folder> folders;      // from the root down, the tree itself last
    std::vector<listed_folder> old_copies;   // "<tree>.old-*" beside it: replaced copies
    std::string identity, company, product, version;   // from the marker
    std::uintmax_t bytes = 0;                // the size of its regular files
};

class cache_root {
public:
    // Opens the root, following links to it once; a root that does not exist (or is no folder)
    // holds no trees. Throws onefile::error for a root that cannot be opened or that changes
    // while it is opened.
    explicit cache_root(const std::filesystem::path& given);

    // The root as resolved (the given path when it does not exist).
    const std::filesystem::path& path() const { return path_; }

    // The committed trees below the root, in name order; a tree is not looked into for others.
    // Folders that cannot be read are passed over. A folder with a marker that is a replaced
    // copy of a tree beside it is taken as that tree's old copy, not as a tree of its own.
    std::vector<cached_tree> trees() const;

    // Removes a listed tree and its old copies. The tree's marker goes first, so that a tree
    // removed in part is never taken for a complete one. Returns what kept anything from going
    // (the first such thing, with its path), or an empty string when all went: a folder on the
    // way that is no longer the one listed, a mount point inside the tree (not crossed), a file
    // that cannot be removed.
    std::string remove(const cached_tree& tree) const;

private:
    std::filesystem::path path_;
    file_descriptor fd_;
};

}  // namespace onefile

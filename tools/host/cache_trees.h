// The trees that cached launchers keep below a cache root, for `onefile cache list|clear`.
//
// A cache root may lie in a folder that others can write to, and its contents may be anyone's,
// so nothing below the root is reached through a link: the root is opened once, and every folder
// below it is opened from its parent's handle without following a link and compared, by
// identity, with what the listing saw (folders.h: folder_handle; natively openat with
// O_NOFOLLOW | O_DIRECTORY, on Windows handles that pin the path and open reparse points as
// themselves). Files are removed through those handles, so a folder that someone replaces by a
// link after the listing is never followed, and the removal ends at mount points. The walk is the
// same on both hosts; only folder_handle differs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/host/folders.h"

namespace onefile {

// A folder as it was listed: its name in its parent and which folder it was.
struct listed_folder {
    std::filesystem::path name;
    file_identity id;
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
    folder_handle root_;
};

}  // namespace onefile

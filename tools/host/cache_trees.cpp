#include "tools/host/cache_trees.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include "tools/product/cached_mode.h"
#include "tools/payload/names.h"
#include "tools/onefile.h"

namespace fs = std::filesystem;

namespace onefile {
namespace {

// A marker is five short lines; a larger file is not one, and is not read.
constexpr std::size_t marker_size_limit = 64 * 1024;

folder_id id_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// The folder `name` in the folder `parent`, never through a link.
file_descriptor open_folder_at(int parent, const std::string& name) {
    return file_descriptor(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The names in a folder, "." and ".." left out, sorted; false with errno set when it cannot be
// read. The folder is read through a descriptor of its own, so `folder` keeps its state.
bool entry_names(int folder, std::vector<std::string>& names) {
    names.clear();
    const int copy = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return false;
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        const int code = errno;
        ::close(copy);
        errno = code;
        return false;
    }
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
        errno = 0;
    }
    const int code = errno;
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    errno = code;
    return code == 0;
}

// The marker's lines (UTF-16LE) in the folder, or nothing when there is no marker there.
std::vector<std::string> marker_lines(int folder) {
    // Not blocking: a FIFO of that name must not hold the tool up.
    file_descriptor fd(::openat(folder, std::string(cache_marker_name).c_str(),
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uintmax_t>(st.st_size) > marker_size_limit)
        return {};
    std::string bytes(marker_size_limit + 1, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {};
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > marker_size_limit || got % 2 != 0) return {};
    std::u16string units;
    for (std::size_t i = 0; i < got; i += 2)
        units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                       (static_cast<unsigned char>(bytes[i + 1]) << 8));
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < units.size(); ++i)
        if (units[i] == u'\n') {
            lines.push_back(utf16_to_utf8(std::u16string_view(units).substr(start, i - start)));
            start = i + 1;
        }
    if (start != units.size() || lines.size() != 5 || lines[0] != "onefile cache 1") return {};
    return lines;
}

// A folder being walked: its descriptor, its names and how far the walk has come.
struct walk_frame {
    file_descriptor fd;
    folder_id id;
    std::vector<std::string> names;
    std::size_t next = 0;
    fs::path path;   // as shown
};

// The size of the regular files below a folder, on its device, no link followed.
std::uintmax_t tree_bytes(int top, folder_id top_id) {
    std::uintmax_t total = 0;
    std::vector<walk_frame> stack;
    stack.push_back({file_descriptor(::openat(top, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), top_id, {}, 0, {}});
    if (stack.back().fd.get() < 0 || !entry_names(stack.back().fd.get(), stack.back().names)) return 0;
    while (!stack.empty()) {
        walk_frame& frame = stack.back();
        if (frame.next == frame.names.size()) {
            stack.pop_back();
            continue;
        }
        const std::string& name = frame.names[frame.next++];
        struct stat st {};
        if (::fstatat(frame.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode)) total += static_cast<std::uintmax_t>(st.st_size);
        if (!S_ISDIR(st.st_mode) || st.st_dev != top_id.device) continue;
        walk_frame child{open_folder_at(frame.fd.get(), name), id_of(st), {}, 0, {}};
        struct stat opened {};
        if (child.fd.get() < 0 || ::fstat(child.fd.get(), &opened) != 0 || !(id_of(opened) == child.id) ||
            !entry_names(child.fd.get(), child.names))
            continue;
        stack.push_back(std::move(child));
    }
    return total;
}

// The folder `name` in `parent` if it is still the one listed; else an empty descriptor, the
// reason and the error number (0 when another folder stands there).
file_descriptor open_listed(int parent, const listed_folder& folder, const fs::path& shown, std::string& problem,
                            int& code) {
    file_descriptor fd = open_folder_at(parent, folder.name);
    code = errno;
    if (fd.get() < 0) {
        problem = code == ELOOP || code == ENOTDIR
                      ? quoted(shown) + " is no longer the folder that was listed (a link or a file stands there now)"
                      : "cannot open " + quoted(shown) + ": " + system_text(code);
        return file_descriptor();
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        code = errno;
        problem = "cannot read " + quoted(shown) + ": " + system_text(code);
        return file_descriptor();
    }
    code = 0;
    if (!(id_of(st) == folder.id)) {
        problem = quoted(shown) + " is no longer the folder that was listed (another folder stands there now)";
        return file_descriptor();
    }
    return fd;
}

// Removes everything in the folder `top` (not `top` itself), on its device only; returns the
// first thing that could not be removed. What can go goes all the same.
std::string empty_folder(int top, folder_id top_id, const fs::path& shown) {
    // The first problem: "<what>'path': <error>" or "'path'<what>"; a name that is gone by now
    // is none.
    std::string first_problem;
    auto note = [&](const fs::path& path, const char* what, int code, const char* after = "") {
        if (code == ENOENT || !first_problem.empty()) return;
        first_problem = what + quoted(path) + after + (code != 0 ? ": " + system_text(code) : std::string());
    };
    std::vector<walk_frame> stack;
    stack.push_back({file_descriptor(::openat(top, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), top_id, {}, 0, shown});
    if (stack.back().fd.get() < 0 || !entry_names(stack.back().fd.get(), stack.back().names)) {
        const int code = errno;
        return "cannot read " + quoted(shown) + ": " + system_text(code);
    }
    while (!stack.empty()) {
        walk_frame& frame = stack.back();
        if (frame.next == frame.names.size()) {
            // Emptied (as far as it goes): the folder itself goes from its parent.
            const fs::path done = frame.path;
            stack.pop_back();
            if (!stack.empty() && ::unlinkat(stack.back().fd.get(), done.filename().c_str(), AT_REMOVEDIR) != 0)
                note(done, "cannot remove ", errno);
            continue;
        }
        const std::string& name = frame.names[frame.next++];
        const fs::path path = frame.path / name;
        struct stat st {};
        if (::fstatat(frame.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            note(path, "cannot read ", errno);
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            // A file, a link (removed, not followed) or anything else.
            if (::unlinkat(frame.fd.get(), name.c_str(), 0) != 0) note(path, "cannot remove ", errno);
            continue;
        }
        if (st.st_dev != top_id.device) {
            note(path, "", 0, " is a mount point; the removal does not cross it");
            continue;
        }
        walk_frame child{open_folder_at(frame.fd.get(), name), id_of(st), {}, 0, path};
        if (child.fd.get() < 0) {
            note(path, "cannot open ", errno);
            continue;
        }
        struct stat opened {};
        if (::fstat(child.fd.get(), &opened) != 0 || !(id_of(opened) == child.id)) {
            note(path, "", 0, " changed while it was being removed; left alone");
            continue;
        }
        if (!entry_names(child.fd.get(), child.names)) {
            note(path, "cannot read ", errno);
            continue;
        }
        stack.push_back(std::move(child));
    }
    return first_problem;
}

// Removes the listed folder `folder` of `parent` with everything in it.
std::string remove_listed(int parent, const listed_folder& folder, const fs::path& shown, bool gone_is_fine) {
    std::string problem;
    int code = 0;
    file_descriptor fd = open_listed(parent, folder, shown, problem, code);
    if (fd.get() < 0) return gone_is_fine && code == ENOENT ? std::string() : problem;
    if (::unlinkat(fd.get(), std::string(cache_marker_name).c_str(), 0) != 0 && (code = errno) != ENOENT)
        return "cannot remove the marker of " + quoted(shown) + ": " + system_text(code);
    problem = empty_folder(fd.get(), folder.id, shown);
    if (!problem.empty()) return problem;
    if (::unlinkat(parent, folder.name.c_str(), AT_REMOVEDIR) != 0) {
        code = errno;
        return "cannot remove " + quoted(shown) + ": " + system_text(code);
    }
    return {};
}

}  // namespace

cache_root::cache_root(const fs::path& given) : path_(given) {
    fd_.reset(::open(given.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd_.get() < 0) {
        const int code = errno;
        if (code == ENOENT || code == ENOTDIR) return;
        throw error("cannot open the cache root " + quoted(given) + ": " + system_text(code));
    }
    std::error_code ec;
    const fs::path resolved = fs::canonical(given, ec);
    struct stat opened {}, named {};
    if (ec || ::fstat(fd_.get(), &opened) != 0 || ::stat(resolved.c_str(), &named) != 0 ||
        !(id_of(opened) == id_of(named)))
        throw error("the cache root " + quoted(given) + " changed while it was opened");
    path_ = resolved;
}

std::vector<cached_tree> cache_root::trees() const {
    std::vector<cached_tree> trees;
    if (fd_.get() < 0) return trees;
    struct stat root_stat {};
    if (::fstat(fd_.get(), &root_stat) != 0) return trees;

    struct frame_with_folders {
        walk_frame walk;
        std::vector<listed_folder> folders;   // from the root down to this folder
    };
    std::vector<frame_with_folders> stack;
    stack.push_back({{file_descriptor(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
                      id_of(root_stat), {}, 0, path_}, {}});
    if (stack.back().walk.fd.get() < 0 || !entry_names(stack.back().walk.fd.get(), stack.back().walk.names))
        return trees;
    while (!stack.empty()) {
        frame_with_folders& frame = stack.back();
        walk_frame& walk = frame.walk;
        if (walk.next == walk.names.size()) {
            stack.pop_back();
            continue;
        }
        const std::string& name = walk.names[walk.next++];
        struct stat st {};
        if (::fstatat(walk.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        frame_with_folders child{{open_folder_at(walk.fd.get(), name), id_of(st), {}, 0, walk.path / name},
                                 frame.folders};
        struct stat opened {};
        if (child.walk.fd.get() < 0 || ::fstat(child.walk.fd.get(), &opened) != 0 || !(id_of(opened) == child.walk.id))
            continue;
        // A folder met again below itself (a bind mount) is not walked twice.
        bool seen = false;
        for (const auto& above : stack) seen = seen || above.walk.id == child.walk.id;
        if (seen) continue;
        child.folders.push_back({name, child.walk.id});

        const std::vector<std::string> lines = marker_lines(child.walk.fd.get());
        if (!lines.empty()) {
            cached_tree tree{child.walk.path, child.folders, {}, lines[1], lines[2], lines[3], lines[4],
                             tree_bytes(child.walk.fd.get(), child.walk.id)};
            for (const std::string& beside : walk.names) {
                struct stat copy {};
                if (beside.starts_with(name + ".old-") &&
                    ::fstatat(walk.fd.get(), beside.c_str(), &copy, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(copy.st_mode))
                    tree.old_copies.push_back({beside, id_of(copy)});
            }
            trees.push_back(std::move(tree));
            continue;   // a tree is not looked into
        }
        if (!entry_names(child.walk.fd.get(), child.walk.names)) continue;
        stack.push_back(std::move(child));
    }

    // A replaced copy that still holds a marker goes with its tree.
    std::set<std::pair<dev_t, ino_t>> copies;
    for (const cached_tree& tree : trees)
        for (const listed_folder& copy : tree.old_copies) copies.emplace(copy.id.device, copy.id.inode);
    std::erase_if(trees, [&](const cached_tree& tree) {
        return copies.count({tree.folders.back().id.device, tree.folders.back().id.inode}) != 0;
    });
    return trees;
}

std::string cache_root::remove(const cached_tree& tree) const {
    if (fd_.get() < 0 || tree.folders.empty()) return "the cache root " + quoted(path_) + " is not open";
    // Down to the tree's parent, each folder the one listed.
    file_descriptor held;
    int parent = fd_.get();
    fs::path shown = path_;
    std::string problem;
    for (std::size_t i = 0; i + 1 < tree.folders.size(); ++i) {
        shown /= tree.folders[i].name;
        int code = 0;
        file_descriptor next = open_listed(parent, tree.folders[i], shown, problem, code);
        if (next.get() < 0) return problem;
        held = std::move(next);
        parent = held.get();
    }
    problem = remove_listed(parent, tree.folders.back(), tree.path, false);
    for (const listed_folder& copy : tree.old_copies) {
        const std::string copy_problem = remove_listed(parent, copy, tree.path.parent_path() / copy.name, true);
        if (problem.empty()) problem = copy_problem;
    }
    return problem;
}

}  // namespace onefile

#include "tools/host/cache_trees.h"

#include <algorithm>
#include <set>
#include <utility>

#include "tools/host/files.h"
#include "tools/onefile.h"
#include "tools/payload/names.h"
#include "tools/product/cached_mode.h"

namespace fs = std::filesystem;

namespace onefile {
namespace {

// A marker is five short lines; a larger file is not one, and is not read.
constexpr std::size_t marker_size_limit = 64 * 1024;

const fs::path& marker_name() {
    static const fs::path name = utf8_path(cache_marker_name);
    return name;
}

// The marker's lines (UTF-16LE) in the folder, or nothing when there is no marker there.
std::vector<std::string> marker_lines(const folder_handle& folder) {
    const std::optional<std::string> bytes = folder.small_file(marker_name(), marker_size_limit);
    if (!bytes || bytes->size() % 2 != 0) return {};
    std::u16string units;
    for (std::size_t i = 0; i < bytes->size(); i += 2)
        units += static_cast<char16_t>(static_cast<unsigned char>((*bytes)[i]) |
                                       (static_cast<unsigned char>((*bytes)[i + 1]) << 8));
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

// A folder being walked: its handle, its entries and how far the walk has come.
struct walk_frame {
    folder_handle folder;
    std::vector<listed_entry> entries;
    std::size_t next = 0;
    fs::path path;   // as shown
    fs::path name;   // in its parent
};

// The size of the regular files below a folder, on its device, no link followed.
std::uintmax_t tree_bytes(const folder_handle& top, std::vector<listed_entry> top_entries) {
    std::uintmax_t total = 0;
    std::vector<walk_frame> stack;
    stack.push_back({folder_handle(), std::move(top_entries), 0, {}, {}});
    const auto handle_of = [&](std::size_t i) -> const folder_handle& { return i == 0 ? top : stack[i].folder; };
    while (!stack.empty()) {
        walk_frame& frame = stack.back();
        if (frame.next == frame.entries.size()) {
            stack.pop_back();
            continue;
        }
        const listed_entry& entry = frame.entries[frame.next++];
        if (entry.type == entry_type::file) total += entry.size;
        if (entry.type != entry_type::folder || entry.id.device != top.identity().device) continue;
        walk_frame child;
        int code = 0;
        if (!handle_of(stack.size() - 1).open_folder(entry.name, folder_handle::use::look, child.folder, code) ||
            !(child.folder.identity() == entry.id) || !child.folder.list(child.entries, code))
            continue;
        stack.push_back(std::move(child));
    }
    return total;
}

// The folder `folder` of `parent` if it is still the one listed; else an empty handle, the
// reason and the system's code (0 when another folder stands there).
folder_handle open_listed(const folder_handle& parent, const listed_folder& folder, const fs::path& shown,
                          folder_handle::use purpose, std::string& problem, int& code) {
    folder_handle opened;
    if (!parent.open_folder(folder.name, purpose, opened, code)) {
        problem = is_link_or_file(code)
                      ? quoted(shown) + " is no longer the folder that was listed (a link or a file stands there now)"
                      : "cannot open " + quoted(shown) + ": " + system_text(code);
        return folder_handle();
    }
    code = 0;
    if (!(opened.identity() == folder.id)) {
        problem = quoted(shown) + " is no longer the folder that was listed (another folder stands there now)";
        return folder_handle();
    }
    return opened;
}

// Removes everything in the folder `top` (not `top` itself), on its device only; returns the
// first thing that could not be removed. What can go goes all the same.
std::string empty_folder(const folder_handle& top, const fs::path& shown) {
    // The first problem: "<what>'path': <error>" or "'path'<what>"; a name that is gone by now
    // is none.
    std::string first_problem;
    auto note = [&](const fs::path& path, const char* what, int code, const char* after = "") {
        if ((code != 0 && is_not_found(code)) || !first_problem.empty()) return;
        first_problem = what + quoted(path) + after + (code != 0 ? ": " + system_text(code) : std::string());
    };
    std::vector<walk_frame> stack;
    stack.push_back({folder_handle(), {}, 0, shown, {}});
    int code = 0;
    if (!top.list(stack.back().entries, code)) return "cannot read " + quoted(shown) + ": " + system_text(code);
    // The handle of each frame's folder: the top's is the caller's.
    const auto handle_of = [&](std::size_t i) -> const folder_handle& { return i == 0 ? top : stack[i].folder; };
    while (!stack.empty()) {
        walk_frame& frame = stack.back();
        if (frame.next == frame.entries.size()) {
            // Emptied (as far as it goes): the folder itself goes from its parent.
            walk_frame done = std::move(frame);
            stack.pop_back();
            if (!stack.empty() && !handle_of(stack.size() - 1).remove_folder(done.name, std::move(done.folder), code))
                note(done.path, "cannot remove ", code);
            continue;
        }
        const listed_entry& entry = frame.entries[frame.next++];
        const fs::path path = frame.path / entry.name;
        const folder_handle& here = handle_of(stack.size() - 1);
        if (entry.type != entry_type::folder) {
            // A file, a link (removed, not followed) or anything else.
            if (!here.remove_entry(entry.name, code)) note(path, "cannot remove ", code);
            continue;
        }
        if (entry.id.device != top.identity().device) {
            note(path, "", 0, " is a mount point; the removal does not cross it");
            continue;
        }
        walk_frame child{folder_handle(), {}, 0, path, entry.name};
        if (!here.open_folder(entry.name, folder_handle::use::remove, child.folder, code)) {
            note(path, "cannot open ", code);
            continue;
        }
        if (!(child.folder.identity() == entry.id)) {
            note(path, "", 0, " changed while it was being removed; left alone");
            continue;
        }
        if (!child.folder.list(child.entries, code)) {
            note(path, "cannot read ", code);
            continue;
        }
        stack.push_back(std::move(child));
    }
    return first_problem;
}

// Removes the listed folder `folder` of `parent` with everything in it.
std::string remove_listed(const folder_handle& parent, const listed_folder& folder, const fs::path& shown,
                          bool gone_is_fine) {
    std::string problem;
    int code = 0;
    folder_handle opened = open_listed(parent, folder, shown, folder_handle::use::remove, problem, code);
    if (!opened.is_open()) return gone_is_fine && code != 0 && is_not_found(code) ? std::string() : problem;
    if (!opened.remove_entry(marker_name(), code) && !is_not_found(code))
        return "cannot remove the marker of " + quoted(shown) + ": " + system_text(code);
    problem = empty_folder(opened, shown);
    if (!problem.empty()) return problem;
    if (!parent.remove_folder(folder.name, std::move(opened), code))
        return "cannot remove " + quoted(shown) + ": " + system_text(code);
    return {};
}

}  // namespace

cache_root::cache_root(const fs::path& given) : path_(given) {
    fs::path resolved;
    int code = 0;
    if (!folder_handle::open_root(given, root_, resolved, code)) {
        if (code == 0) throw error("the cache root " + quoted(given) + " changed while it was opened");
        if (is_not_found(code) || is_link_or_file(code)) return;
        throw error("cannot open the cache root " + quoted(given) + ": " + system_text(code));
    }
    path_ = resolved;
}

std::vector<cached_tree> cache_root::trees() const {
    std::vector<cached_tree> trees;
    if (!root_.is_open()) return trees;

    struct frame_with_folders {
        walk_frame walk;
        std::vector<listed_folder> folders;   // from the root down to this folder
    };
    std::vector<frame_with_folders> stack;
    stack.push_back({{folder_handle(), {}, 0, path_, {}}, {}});
    int code = 0;
    if (!root_.list(stack.back().walk.entries, code)) return trees;
    const auto handle_of = [&](std::size_t i) -> const folder_handle& {
        return i == 0 ? root_ : stack[i].walk.folder;
    };
    while (!stack.empty()) {
        frame_with_folders& frame = stack.back();
        walk_frame& walk = frame.walk;
        if (walk.next == walk.entries.size()) {
            stack.pop_back();
            continue;
        }
        const listed_entry& entry = walk.entries[walk.next++];
        if (entry.type != entry_type::folder) continue;
        frame_with_folders child{{folder_handle(), {}, 0, walk.path / entry.name, entry.name}, frame.folders};
        if (!handle_of(stack.size() - 1).open_folder(entry.name, folder_handle::use::look, child.walk.folder, code) ||
            !(child.walk.folder.identity() == entry.id))
            continue;
        // A folder met again below itself (a bind mount) is not walked twice.
        bool seen = root_.identity() == entry.id;
        for (std::size_t i = 1; i < stack.size(); ++i) seen = seen || stack[i].walk.folder.identity() == entry.id;
        if (seen) continue;
        child.folders.push_back({entry.name, entry.id});

        const std::vector<std::string> lines = marker_lines(child.walk.folder);
        if (!lines.empty()) {
            std::vector<listed_entry> inside;
            cached_tree tree{child.walk.path, child.folders, {}, lines[1], lines[2], lines[3], lines[4],
                             child.walk.folder.list(inside, code) ? tree_bytes(child.walk.folder, inside) : 0};
            const fs::path::string_type copy_prefix = entry.name.native() + utf8_path(".old-").native();
            for (const listed_entry& beside : walk.entries)
                if (beside.type == entry_type::folder && beside.name.native().starts_with(copy_prefix))
                    tree.old_copies.push_back({beside.name, beside.id});
            trees.push_back(std::move(tree));
            continue;   // a tree is not looked into
        }
        if (!child.walk.folder.list(child.walk.entries, code)) continue;
        stack.push_back(std::move(child));
    }

    // A replaced copy that still holds a marker goes with its tree.
    std::set<std::pair<std::uint64_t, std::uint64_t>> copies;
    for (const cached_tree& tree : trees)
        for (const listed_folder& copy : tree.old_copies) copies.emplace(copy.id.device, copy.id.object);
    std::erase_if(trees, [&](const cached_tree& tree) {
        return copies.count({tree.folders.back().id.device, tree.folders.back().id.object}) != 0;
    });
    return trees;
}

std::string cache_root::remove(const cached_tree& tree) const {
    if (!root_.is_open() || tree.folders.empty()) return "the cache root " + quoted(path_) + " is not open";
    // Down to the tree's parent, each folder the one listed and held open.
    std::vector<folder_handle> held;
    fs::path shown = path_;
    std::string problem;
    for (std::size_t i = 0; i + 1 < tree.folders.size(); ++i) {
        shown /= tree.folders[i].name;
        int code = 0;
        folder_handle next = open_listed(held.empty() ? root_ : held.back(), tree.folders[i], shown,
                                         folder_handle::use::hold, problem, code);
        if (!next.is_open()) return problem;
        held.push_back(std::move(next));
    }
    const folder_handle& parent = held.empty() ? root_ : held.back();
    problem = remove_listed(parent, tree.folders.back(), tree.path, false);
    for (const listed_folder& copy : tree.old_copies) {
        const std::string copy_problem = remove_listed(parent, copy, tree.path.parent_path() / copy.name, true);
        if (problem.empty()) problem = copy_problem;
    }
    return problem;
}

}  // namespace onefile

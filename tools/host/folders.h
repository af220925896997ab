// Folders of the host: the walk of an application folder (payload/scan.cpp), folders reached by
// handle for the cached trees (cache_trees.cpp), and the user's cache folder. POSIX side in
// folders.posix.cpp, Windows side in folders.windows.cpp.
//
// A link is what POSIX calls a symbolic link and, on Windows, a reparse point that stands for
// another name (a symbolic link, a junction, a mounted volume: a "name surrogate"). Other reparse
// points (files of a cloud drive, deduplicated files) are the files and folders they hold. Hidden
// and system files are files like any other.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace onefile {

// Which file or folder a name stands for: device and inode (POSIX), or the volume's serial
// number and the file's index on it (Windows).
struct file_identity {
    std::uint64_t device = 0, object = 0;
    bool operator==(const file_identity&) const = default;
};

enum class entry_type { file, folder, link, other };

// ---- the walk of an application folder ---------------------------------------------------------

// An entry of a folder as its listing shows it, a link not followed.
struct folder_entry {
    std::filesystem::path path;
    std::optional<std::u16string> name;   // in UTF-16; none when the host's name is no text of
                                          // its encoding (POSIX: not UTF-8)
    entry_type type = entry_type::other;
    std::uint64_t size = 0;               // of a file
    bool executable = false;              // POSIX: a file with some x bit in its mode
    file_identity id;                     // of a folder
};

// The encoding of the host's file names, for messages: "UTF-8" (POSIX) or "UTF-16" (Windows).
extern const char* const host_name_encoding;

// Whether the host's files carry modes that say which of them are programs (POSIX); Windows
// files have none, and folder_entry::executable is then always false.
extern const bool host_has_program_modes;

// The entries of the folder `dir`, "." and ".." left out, in name order. Throws onefile::error
// naming what could not be read ("cannot read the folder 'dir': ...", "cannot read 'entry': ...").
std::vector<folder_entry> list_folder(const std::filesystem::path& dir);

// What `path` is with links followed: its type, size (a file's), program mode and identity.
// False with the system's code in `code` when it cannot be reached.
bool follow(const std::filesystem::path& path, folder_entry& found, int& code);

// ---- folders by handle -------------------------------------------------------------------------

// An entry of a folder opened by handle, a link not followed.
struct listed_entry {
    std::filesystem::path name;
    entry_type type = entry_type::other;
    std::uint64_t size = 0;   // of a file
    file_identity id;
};

// A folder open by handle, for work below a folder that others may change: nothing below it is
// reached through a link, and each folder opened is the folder that was listed (the caller
// compares identities). POSIX: a descriptor, and every call relative to it (openat, unlinkat,
// O_NOFOLLOW). Windows: a handle that others cannot rename or delete while it is open (no
// FILE_SHARE_DELETE), reached through its parent's path while that parent's handle is open, each
// opened as itself (FILE_FLAG_OPEN_REPARSE_POINT) and removed through a handle of its own.
class folder_handle {
public:
    folder_handle() = default;
    folder_handle(folder_handle&& other) noexcept;
    folder_handle& operator=(folder_handle&& other) noexcept;
    folder_handle(const folder_handle&) = delete;
    folder_handle& operator=(const folder_handle&) = delete;
    ~folder_handle();

    // The folder at `path`, links to it followed, and the path it resolves to. False with the
    // system's code, or with 0 when the path changed while it was opened.
    static bool open_root(const std::filesystem::path& path, folder_handle& root,
                          std::filesystem::path& resolved, int& code);

    // What an open folder is for: to look into it (others may still rename it), to hold it (the
    // path to it stays as it is while it is open: Windows pins it), to remove it (held, and
    // opened so that remove_folder can remove it). POSIX needs no difference.
    enum class use { look, hold, remove };

    // The folder `name` in this one, never through a link. False with the system's code
    // (is_link_or_file says whether a link or something that is no folder stands there).
    bool open_folder(const std::filesystem::path& name, use purpose, folder_handle& folder, int& code) const;

    bool is_open() const { return handle_ != closed; }
    const file_identity& identity() const { return id_; }

    // The entries of the folder, "." and ".." left out, in name order. False with the code.
    bool list(std::vector<listed_entry>& entries, int& code) const;

    // The regular file `name` when it holds at most `limit` bytes; nothing for anything else (a
    // link, a folder, a FIFO, which is not waited for, a larger file) or a file that cannot be read.
    std::optional<std::string> small_file(const std::filesystem::path& name, std::size_t limit) const;

    // Removes `name`, which is no folder: a file, or a link itself (never what it points to); a
    // folder that stands there now is left alone. False with the code.
    bool remove_entry(const std::filesystem::path& name, int& code) const;

    // Removes the empty folder `name`, open as `folder` (from open_folder for removal), which is
    // closed. False with the code.
    bool remove_folder(const std::filesystem::path& name, folder_handle&& folder, int& code) const;

private:
    static constexpr std::intptr_t closed = -1;
    std::intptr_t handle_ = closed;
    file_identity id_;
    std::filesystem::path path_;   // Windows: the \\?\ path the folder was opened by
};

// Whether a failed open_folder met a link or something that is no folder.
bool is_link_or_file(int code);

// ---- the user's cache folder -------------------------------------------------------------------

// Where the cached trees of this user's launchers lie by default: natively $XDG_CACHE_HOME,
// else ~/.cache; on Windows the local application data folder, where {CACHE_DIR} points a
// Windows launcher. Throws onefile::error when the host does not say.
std::filesystem::path default_cache_root();

}  // namespace onefile

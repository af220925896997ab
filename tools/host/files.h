// What the tool needs of its host (tools/host/): files.* (below), folders.* (the walk of an
// application folder, folders reached by handle for the cached trees, the user's cache folder),
// console.* (the command line, the standard streams, the system's entry function), programs.*
// (the tool's own location, finding and running programs), progress.* (progress lines on
// standard error), sdk.* (the SDK found from the tool's own location), cache_trees.* (the trees
// of cached launchers, reached through handles only).
//
// Every call of the tool to the operating system is made in this folder. What differs between
// the hosts lives in files of two sides, NAME.posix.cpp and NAME.windows.cpp (mingw-w64, the wide
// Win32 calls); the rest of the folder and of the tool is shared. Paths are UTF-8 wherever they
// are text: on Windows the tool converts at the host's edge, and a path on disk may then be any
// length (the Windows side adds the \\?\ prefix where a path needs it).
//
// Files for the tool's commands: paths as text, the system's error texts, reading and writing
// whole files, a file open for reading, a file mapped for reading, the one atomic output and
// private temporary directories.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace onefile {

// ---- text ------------------------------------------------------------------------------------

// A path as UTF-8 text (POSIX: its bytes; Windows: its UTF-16 converted, a lone surrogate shown
// as U+FFFD).
std::string path_text(const std::filesystem::path& path);

// A path from UTF-8 text such as an argument (POSIX: the bytes as they are). Windows reads a
// std::string in a path by the C library's code page, so every text that becomes a path goes
// through here.
std::filesystem::path utf8_path(std::string_view text);

// A path as messages show it: 'path'.
std::string quoted(const std::filesystem::path& path);

// The system's code of the last call that failed (errno; GetLastError()).
int last_system_error();

// The system's text for such a code (strerror; FormatMessageW, without its final period).
std::string system_text(int code);

// Whether the code says that the file or a folder on its way does not exist.
bool is_not_found(int code);

// ---- whole files -----------------------------------------------------------------------------

// The whole file; throws onefile::error naming it.
std::string read_file(const std::filesystem::path& path);

// Creates or replaces the file with `data`; throws onefile::error naming it.
void write_file(const std::filesystem::path& path, std::string_view data);

// ---- a file open for reading -------------------------------------------------------------------

// A file opened for reading, closed on destruction. It fails softly: is_open() and error() say
// what happened, and each caller words its own message.
class input_file {
public:
    // Opens `path`. Without `follow_links` a symbolic link (on Windows a reparse point that
    // stands for another name: a link or a junction) is not followed: the open fails.
    explicit input_file(const std::filesystem::path& path, bool follow_links = true);
    input_file(const input_file&) = delete;
    input_file& operator=(const input_file&) = delete;
    ~input_file();

    bool is_open() const { return handle_ != closed; }
    // The system's code of the failed open or of the last failed call.
    int error() const { return error_; }

    // What the open file is: a regular file, and its size. False when the system cannot say.
    bool status(bool& regular, std::uint64_t& size);

    // Reads up to `size` bytes at the current position; 0 at the end, -1 on failure.
    long long read(void* buffer, std::size_t size);

    // Reads up to `size` bytes at `offset`; 0 at the end, -1 on failure. (Windows moves the
    // position, POSIX does not: a reader uses either this or read().)
    long long read_at(std::uint64_t offset, void* buffer, std::size_t size);

private:
    static constexpr std::intptr_t closed = -1;   // no descriptor, INVALID_HANDLE_VALUE
    std::intptr_t handle_ = closed;
    int error_ = 0;
};

// ---- a file mapped for reading -----------------------------------------------------------------

// A whole file mapped read-only into memory, for large inputs such as a payload that a writer
// passes on without copying it. Empty files give an empty view.
class mapped_file {
public:
    // Throws onefile::error naming the file when it cannot be opened or mapped.
    explicit mapped_file(const std::filesystem::path& path);
    mapped_file(const mapped_file&) = delete;
    mapped_file& operator=(const mapped_file&) = delete;
    ~mapped_file();
    std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

// ---- the atomic output -------------------------------------------------------------------------

// A file that appears under its name only when it is complete: it is written under a temporary
// name next to the output and renamed over it by commit(). Until then the temporary file goes
// when the object is destroyed (an error on the way) and when the tool is ended: POSIX removes
// it on SIGINT, SIGTERM and SIGHUP; on Windows it is marked for deletion while it is written, so
// that the system removes it with the tool's last handle however the tool ends (Ctrl+C, the
// console closed, the process killed).
class atomic_output {
public:
    explicit atomic_output(std::filesystem::path output);
    atomic_output(const atomic_output&) = delete;
    atomic_output& operator=(const atomic_output&) = delete;
    ~atomic_output();

    // Writes through this object; throws onefile::error naming the output.
    void write(const void* data, std::size_t size);
    std::uint64_t written() const { return written_; }

    // For a program that writes the file itself (and may replace it): closes this side and
    // gives the temporary path. The file keeps the permissions that program gives it.
    const std::filesystem::path& hand_over();

    // Renames the file into place, replacing what stood there. A file written here gets the
    // usual permissions of a new file, of a new program when `executable` (POSIX). An output that
    // cannot be replaced because it is in use (a copy of it runs) gets a line that says so.
    void commit(bool executable = false);

private:
    [[noreturn]] void fail(int code) const;

    std::filesystem::path output_, temp_;
    std::intptr_t handle_ = -1;   // the temporary file while this side writes it
    std::uint64_t written_ = 0;
    int slot_ = -1;               // POSIX: in the signal handler's list
    bool committed_ = false;
};

// ---- temporary directories ---------------------------------------------------------------------

// A private directory below the system's temporary folder, removed with everything in it.
class temporary_directory {
public:
    explicit temporary_directory(std::string_view prefix);
    temporary_directory(const temporary_directory&) = delete;
    temporary_directory& operator=(const temporary_directory&) = delete;
    ~temporary_directory();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace onefile

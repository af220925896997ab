// What the tool needs of its host (tools/host/): files.* (below), progress.* (progress lines on
// standard error), sdk.* (finding and running programs, the SDK found from the tool's own
// location), cache_trees.* (the trees of cached launchers, reached through descriptors only).
// Most of the tool's calls to the operating system are made here, so that a Windows build of
// the tool adds its side in this folder; the folder walk (payload/scan.cpp) and the commands'
// own reading and writing of blobs still make a few of their own.
//
// Files for the tool's commands: quoting paths in messages, reading and writing whole files, a
// file descriptor that closes itself, a file mapped for reading, the one atomic output and
// private temporary directories.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace onefile {

// A path as messages show it: 'path'.
std::string quoted(const std::filesystem::path& path);

// The system's text for an errno value.
std::string system_text(int code);

// The whole file; throws onefile::error naming it.
std::string read_file(const std::filesystem::path& path);

// Creates or replaces the file with `data`; throws onefile::error naming it.
void write_file(const std::filesystem::path& path, std::string_view data);

// An open file descriptor, closed on destruction.
class file_descriptor {
public:
    explicit file_descriptor(int fd = -1) : fd_(fd) {}
    file_descriptor(file_descriptor&& other) noexcept;
    file_descriptor& operator=(file_descriptor&& other) noexcept;
    ~file_descriptor() { reset(); }
    int get() const { return fd_; }
    int release();
    void reset(int fd = -1);

private:
    int fd_;
};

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

// A file that appears under its name only when it is complete: it is written under a temporary
// name next to the output and renamed over it by commit(). Until then the temporary file is
// removed when the object is destroyed (an error on the way) and when SIGINT, SIGTERM or SIGHUP
// ends the tool.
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

    // Renames the file into place. A file written here gets the usual permissions of a new file,
    // of a new program when `executable`.
    void commit(bool executable = false);

private:
    [[noreturn]] void fail(int code) const;

    std::filesystem::path output_, temp_;
    file_descriptor fd_;
    std::uint64_t written_ = 0;
    int slot_ = -1;   // in the signal handler's list
    bool committed_ = false;
};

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

// Helpers for the onefile tool's tests: scratch folders, files, running the built tool, and an
// independent writer of record streams and blobs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tool_test {

namespace fs = std::filesystem;

// A fresh directory below the system's temporary folder, removed with everything in it.
class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& rel) const { return path_ / rel; }

private:
    fs::path path_;
};

// A path from UTF-8 text, on Windows too (where a std::string becomes a path by the C library's
// code page).
fs::path u8(const std::string& text);

void write_file(const fs::path& path, const std::string& content);   // creates parents
std::string read_file(const fs::path& path);
std::vector<std::string> dir_entries(const fs::path& dir);            // names, sorted

// Reproducible bytes that zstd cannot squeeze to nothing.
std::string noise(std::size_t size, std::uint32_t seed);

struct run_result {
    int status = -1;     // exit status, or -1 if the process did not exit normally
    std::string out, err;
};
// Runs the built onefile tool with `args`, standard input empty.
run_result run_tool(const std::vector<std::string>& args);
// Runs any program (argument 0 included in args), its standard input from `stdin_file` (none:
// empty).
run_result run(const std::vector<std::string>& args, const fs::path& stdin_file = {});

// Record stream and blob, written here independently of the tool.
std::string record_stream(const std::vector<std::pair<std::u16string, std::string>>& records,
                          bool end_record = true);
// window_log 0: the library's choice; checksum: the content checksum after the last block.
std::string zstd_frame(const std::string& content, int window_log = 0, bool checksum = false);
// The record stream of a native payload: an attributes byte after each record's name.
std::string modes_record_stream(const std::vector<std::pair<std::u16string, std::string>>& records,
                                const std::vector<unsigned char>& attributes);
// header (magic and `kind`), frame, end byte, trailer
std::string make_blob(const std::string& frame, char kind = 'Y');
std::string header_bytes();                         // the blob header: magic and kind byte

std::uint64_t le64(const std::string& bytes, std::size_t offset);
std::string u64_bytes(std::uint64_t value);

}  // namespace tool_test

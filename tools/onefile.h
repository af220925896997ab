// The onefile command: turns an application folder into a payload blob (pack), shows what a
// blob holds (list), links a blob into a launcher executable (build) and checks a launcher's
// signature (verify).
//
// The tool runs on the build host (Linux, or Windows as onefile.exe), apart from the launcher,
// and unlike the launcher it is ordinary modern C++ on purpose: classes and RAII own its files,
// handles, compressor and temporary directories, and a failure is thrown as onefile::error,
// which each command prints as one line. The launcher's rules (plain functions, fixed buffers, no
// exceptions) do not apply here; the two share only the blob's layout, payload/format.h, and its
// content hash, payload/xxh64.h.
//
// Files, by folder; the header named first says what its folder offers:
//   commands/  cli.h (the command lines), main.cpp, pack.cpp, list.cpp (and the blob check that
//              build shares), build.cpp, cache.* (onefile cache), verify.cpp
//   host/      what the tool needs of its host, each with a POSIX and a Windows side
//              (NAME.posix.cpp, NAME.windows.cpp): files.* (paths as text, error texts, whole
//              files, reading, the atomic output, temporary directories, mapped files), folders.*
//              (the folder walk, folders by handle, the cache folder), console.* and entry.* (the
//              entry function, arguments, environment, standard streams), programs.* (the tool's
//              own location, finding and running programs); shared: progress.* (progress
//              lines), sdk.* (the SDK beside the tool), cache_trees.* (the cached trees by handle)
//   payload/   names.* (record names and their rules), case_folding.cpp, scan.* (the application
//              folder), frame_writer.* (the zstd frame and its content checksum)
//   product/   texts.* (the build-time texts and the icon), unpack_template.* (the build-time
//              template check), entry_check.*, cached_mode.*, sign.* (signing)
//   image/     image.h: the product executable written from a prebuilt launcher (pe_writer.*,
//              elf_writer.*, resources.*, config_block.*) and the reading of executables
//              (reader.*)
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace onefile {

// Every failure of the tool: one line for the user, naming the file and the problem.
struct error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct pack_options {
    std::filesystem::path app_dir;
    std::string entry;               // path of the entry library, relative to app_dir ('/' or '\')
    bool program = false;            // the entry is a program to start (--exec): natively marked one
    std::filesystem::path output;
    int level = 0;                   // 0: the tool's default level
    int threads = 0;                 // 0: one per core
    bool follow_links = false;
    bool checksum = true;            // the frame's content checksum; false writes the layout without
    bool progress = false;           // progress lines on standard error
    std::string target = "windows";  // whose file names the records must suit: windows or native
};

struct pack_result {
    std::uint64_t files = 0;
    std::uint64_t data_bytes = 0;    // file content
    std::uint64_t stream_bytes = 0;  // the whole record stream
    std::uint64_t blob_bytes = 0;
};

// Writes the blob to options.output atomically (a temporary file renamed at the end); throws
// onefile::error and leaves nothing behind on failure.
pack_result pack(const pack_options& options);

// How much of the first record's data a listing keeps (a program's headers lie there).
inline constexpr std::size_t first_record_head_size = 64 * 1024;

struct record_info {
    std::u16string name;
    std::uint64_t size = 0;
    bool executable = false;   // a native payload's (kind "M") mark of a program
    std::string head;          // the first record only: its first bytes, up to first_record_head_size
};

// Reads a blob file and checks it whole (header, frame, its content checksum when it has one, end
// record, end byte, trailer, and the record names by the file-name rules of `target`, each alone
// and against the earlier ones: payload/names.h); throws onefile::error naming the file and the
// problem.
std::vector<record_info> list(const std::filesystem::path& blob, const std::string& target = "windows");

// Whether the frame of a checked blob carries a content checksum (which then matched).
enum class checksum_state { none, verified };

// Where a blob lies in its file: all of it (a blob file), or a launcher's payload.
struct blob_span {
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> size;   // none: to the file's end
};

// The same check, handing each complete record to `each` in stream order instead of keeping
// them; memory stays the same however many records the blob holds.
checksum_state list_records(const std::filesystem::path& blob,
                            const std::function<void(const record_info&)>& each,
                            const std::string& target = "windows", blob_span span = {});

// The subcommands, as main dispatches them: arguments after the subcommand name; exit status.
int command_pack(const std::vector<std::string>& args);
int command_list(const std::vector<std::string>& args);
// onefile build; with `check_blob` false a blob given with --blob is not checked first (as
// onefile list checks it) and may be damaged: the project's tests write the launchers of damaged
// payloads so, through the same writer, to see the launcher refuse them.
int command_build(const std::vector<std::string>& args, bool check_blob = true);
int command_verify(const std::vector<std::string>& args);

}  // namespace onefile

// onefile pack: an application folder as a payload blob (the layout is in payload/format.h).
//
// The record stream holds the entry library first, then every other regular file in UTF-16
// code unit order of its name.

#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "payload/format.h"
#include "tools/commands/cli.h"
#include "tools/host/console.h"
#include "tools/host/files.h"
#include "tools/host/folders.h"
#include "tools/payload/frame_writer.h"
#include "tools/onefile.h"
#include "tools/host/progress.h"
#include "tools/payload/scan.h"

namespace fs = std::filesystem;

namespace onefile {

namespace {

constexpr int default_level = 12;
constexpr std::size_t read_chunk = 1 << 20;   // file data is fed to the compressor in 1 MiB pieces
constexpr std::uint64_t raw_start_threshold = 16 << 20;   // streams from here on start with raw blocks

// A native program as its content shows it, for a host whose files carry no program modes
// (Windows): an ELF image (a program or a library, which Linux linkers mark executable alike) or
// a script that starts with "#!".
bool looks_like_native_program(std::string_view head) {
    return head.starts_with("\x7f" "ELF") || head.starts_with("#!");
}

// One file of the folder, open for packing: its first bytes are read before its record's head
// is written, so that the head can say what they show.
class packed_file {
public:
    packed_file(const source_file& file, bool follow_links, std::vector<unsigned char>& chunk)
        : file_(file), in_(file.path, follow_links), chunk_(chunk) {
        if (!in_.is_open()) fail();
        first_ = fill();
    }

    std::string_view head() const {
        return {reinterpret_cast<const char*>(chunk_.data()), first_};
    }

    // Feeds the content, checking that it is still the size that the scan saw.
    void feed(frame_writer& frame, progress_display& progress) {
        std::size_t n = first_;
        while (true) {
            if (left_ == 0) {
                // Once the expected bytes are in, one more read must find the end of the file.
                if (n != 0 || read(1) != 0) throw changed();
                return;
            }
            if (n == 0) throw changed();
            frame.feed(chunk_.data(), n);
            left_ -= n;
            progress.advance(n);
            n = fill();
        }
    }

private:
    // The next piece: up to a chunk, never more than the bytes still expected (0 when none are).
    std::size_t fill() {
        return left_ == 0 ? 0 : read(static_cast<std::size_t>(std::min<std::uint64_t>(left_, chunk_.size())));
    }

    std::size_t read(std::size_t want) {
        const long long n = in_.read(chunk_.data(), want);
        if (n < 0) fail();
        return static_cast<std::size_t>(n);
    }

    [[noreturn]] void fail() const {
        throw error("cannot read " + quoted(file_.path) + ": " + system_text(in_.error()));
    }
    error changed() const { return error(quoted(file_.path) + " changed size while being read"); }

    const source_file& file_;
    input_file in_;
    std::vector<unsigned char>& chunk_;
    std::uint64_t left_ = file_.size;
    std::size_t first_ = 0;
};

std::uint64_t record_stream_size(const std::vector<std::pair<std::size_t, std::uint64_t>>& records, bool attributes) {
    std::uint64_t total = 2;   // the end record
    for (const auto& [units, size] : records) total += 2 * (units + 1) + (attributes ? 1 : 0) + 8 + size;
    return total;
}

}  // namespace

pack_result pack(const pack_options& options) {
    int level = options.level == 0 ? default_level : options.level;
    if (level < ZSTD_minCLevel() || level > ZSTD_maxCLevel())
        throw error("compression level " + std::to_string(options.level) + " is outside " +
                    std::to_string(ZSTD_minCLevel()) + ".." + std::to_string(ZSTD_maxCLevel()));
    if (options.threads < 0)
        throw error("the thread count " + std::to_string(options.threads) + " is negative");
    int threads = options.threads;
    if (threads == 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const auto bounds = ZSTD_cParam_getBounds(ZSTD_c_nbWorkers);
    if (!ZSTD_isError(bounds.error)) threads = std::min(threads, bounds.upperBound);

    if (options.output.empty()) throw error("no output file given");
    const name_rules rules = rules_for_target(options.target);
    const char* role = options.program ? "program" : "entry";
    const auto entry = entry_name(options.entry, rules, role);

    folder_scan scan = scan_folder(options.app_dir, options.follow_links, rules);

    // The output must not land in the folder it is made from: a later pack would carry it.
    std::error_code root_ec, target_ec;
    const auto root = fs::weakly_canonical(options.app_dir, root_ec);
    const auto target = fs::weakly_canonical(fs::absolute(options.output), target_ec);
    if (!root_ec && !target_ec) {
        const auto rel = target.lexically_relative(root);
        if (!rel.empty() && *rel.begin() != "..")
            throw error("the output " + quoted(options.output) +
                        " lies inside the application folder " + quoted(options.app_dir));
    }

    auto& files = scan.files;
    const auto entry_it = std::find_if(files.begin(), files.end(),
                                       [&](const source_file& f) { return f.name == entry; });
    if (entry_it == files.end())
        throw error("the " + std::string(role) + " '" + options.entry + "' is not a regular file in " +
                    quoted(options.app_dir));
    // A program to start is one, whatever its mode in the folder.
    if (options.program) entry_it->executable = true;
    std::iter_swap(files.begin(), entry_it);
    std::sort(files.begin() + 1, files.end(),
              [](const source_file& a, const source_file& b) { return a.name < b.name; });
    check_name_clashes(files, rules);

    if (!scan.empty_folders.empty())
        std::fprintf(stderr, "warning: empty folders are not carried: %s%s\n",
                     path_text(scan.empty_folders.front()).c_str(), scan.empty_folders.size() > 1 ? " ..." : "");

    pack_result result;
    std::vector<std::pair<std::size_t, std::uint64_t>> shape;
    for (const auto& f : files) {
        shape.emplace_back(f.name.size(), f.size);
        result.data_bytes += f.size;
    }
    result.files = files.size();
    // Natively each record says whether the file is a program (kind "M"); Windows knows programs
    // by their names, and its blobs stay of kind "Y", byte for byte.
    const bool attributes = rules == name_rules::native;
    result.stream_bytes = record_stream_size(shape, attributes);
    const int window_log = window_log_for(result.stream_bytes);

    atomic_output out(options.output);
    const unsigned char header[blob_header_size] = {blob_magic_0, blob_magic_1,
                                                    attributes ? blob_kind_modes : blob_kind};
    out.write(header, blob_header_size);

    progress_display progress(options.progress, result.files, result.data_bytes);
    // Small applications keep the smallest blob; joining them costs little anyway.
    frame_writer frame(out, level, threads, window_log, result.stream_bytes >= raw_start_threshold,
                       options.checksum);
    std::vector<unsigned char> chunk(read_chunk);
    for (const auto& file : files) {
        packed_file content(file, options.follow_links, chunk);
        // Without modes on the host, a native payload marks what its content shows as a program
        // (and the program of --exec, marked above).
        const bool executable =
            file.executable || (attributes && !host_has_program_modes && looks_like_native_program(content.head()));
        std::vector<unsigned char> head(2 * (file.name.size() + 1) + (attributes ? 1 : 0) + 8);
        for (std::size_t i = 0; i < file.name.size(); ++i) {
            head[2 * i] = static_cast<unsigned char>(file.name[i] & 0xFF);
            head[2 * i + 1] = static_cast<unsigned char>(file.name[i] >> 8);
        }
        std::size_t at = 2 * (file.name.size() + 1);
        if (attributes) head[at++] = executable ? record_executable : 0;
        store_u64(head.data() + at, file.size);
        frame.feed(head.data(), head.size());
        content.feed(frame, progress);
        progress.file_done();
    }
    const unsigned char end_record[2] = {0, 0};
    frame.finish(end_record, sizeof end_record);

    if (!frame.header_as_expected())
        throw error("the compressor wrote an unexpected frame header into " + quoted(options.output));

    unsigned char tail[blob_tail_size] = {blob_end_byte};
    store_u64(tail + 1, out.written() + 1);
    out.write(tail, sizeof tail);
    result.blob_bytes = out.written();
    out.commit();
    progress.finish(result, options.output);
    return result;
}

// ---- command line ----------------------------------------------------------------------------

namespace {

constexpr const char* pack_usage =
    "usage: onefile pack APP_DIR --entry REL_PATH -o BLOB [options]\n"
    "       onefile pack APP_DIR --exec REL_PATH -o BLOB [options]\n"
    "\n"
    "Packs every regular file below APP_DIR into the payload blob BLOB, the entry library or\n"
    "the program REL_PATH (relative to APP_DIR, '/' or '\\' between folders) first.\n"
    "\n"
    "  --entry REL_PATH   the library that the launcher loads and whose run_code it calls\n"
    "  --exec REL_PATH    the program that the launcher starts (onefile build --exec);\n"
    "                     natively it is marked a program whatever its mode\n"
    "  -o, --output BLOB  the blob to write (replaced only when packing succeeds)\n"
    "  --level N          zstd level, 1..22 or negative for faster; default 12\n"
    "                     (19 and above are very slow on hundreds of megabytes)\n"
    "  --threads N        compression threads; default one per core\n"
    "  --follow-links     pack what symbolic links point to instead of refusing them\n"
    "  --target T         windows or native: whose file-name rules the names must follow;\n"
    "                     default windows (case-insensitive, no reserved names or characters)\n"
    "  --no-checksum      leave out the frame's content checksum, which the launcher\n"
    "                     verifies before the application starts (the layout of older\n"
    "                     blobs; a damaged copy may then run with wrong files)\n"
    "  -h, --help         show this help\n";

}  // namespace

int command_pack(const std::vector<std::string>& args) {
    return run_command(pack_usage, [&] {
        pack_options options;
        std::optional<std::string> app_dir, entry, output;
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& arg = args[i];
            if (arg == "-h" || arg == "--help") {
                std::fputs(pack_usage, stdout);
                return 0;
            }
            if (auto v = option_value(args, i, "--entry")) {
                if (options.program) throw usage_error("give either --entry or --exec, not both");
                entry = *v;
            } else if (auto v = option_value(args, i, "--exec")) {
                if (entry && !options.program) throw usage_error("give either --entry or --exec, not both");
                entry = *v;
                options.program = true;
            } else if (auto v = option_value(args, i, "-o")) {
                output = *v;
            } else if (auto v = option_value(args, i, "--output")) {
                output = *v;
            } else if (auto v = option_value(args, i, "--level")) {
                options.level = parse_int("--level", *v);
            } else if (auto v = option_value(args, i, "--threads")) {
                options.threads = parse_int("--threads", *v);
            } else if (auto v = option_value(args, i, "--target")) {
                options.target = *v;
                if (options.target != "windows" && options.target != "native")
                    throw usage_error("--target must be windows or native, not '" + options.target + "'");
            } else if (arg == "--follow-links") {
                options.follow_links = true;
            } else if (arg == "--no-checksum") {
                options.checksum = false;
            } else if (arg.size() > 1 && arg[0] == '-') {
                throw usage_error("unknown option '" + arg + "'");
            } else if (!app_dir) {
                app_dir = arg;
            } else {
                throw usage_error("more than one APP_DIR: '" + *app_dir + "' and '" + arg + "'");
            }
        }
        if (!app_dir) throw usage_error("APP_DIR is missing");
        if (!entry) throw usage_error("--entry or --exec is missing");
        if (!output) throw usage_error("-o BLOB is missing");
        options.app_dir = utf8_path(*app_dir);
        options.entry = *entry;
        options.output = utf8_path(*output);
        options.progress = stderr_is_terminal();
        pack(options);
        return 0;
    });
}

}  // namespace onefile

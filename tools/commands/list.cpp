// onefile list: the records of a payload blob, after checking the blob whole. onefile build
// checks a given blob with the same code.
//
// The blob comes from anywhere, so nothing here trusts it: the file is read in fixed pieces,
// the frame is decoded through a fixed window with the launcher's 128 MiB window limit, record
// sizes are only counted down, and names are bounded by the launcher's name buffer. Each name
// is checked alone and against the earlier ones (payload/names.h); those checks keep the names
// and their folders, nothing of the data.

#define ZSTD_STATIC_LINKING_ONLY   // frame header access; the library is linked statically
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "payload/format.h"
#include "resources/config_block.h"
#include "tools/commands/cli.h"
#include "tools/image/config_block.h"
#include "tools/image/reader.h"
#include "tools/host/files.h"
#include "tools/payload/names.h"
#include "tools/onefile.h"

namespace fs = std::filesystem;

namespace onefile {

namespace {

constexpr std::size_t piece_size = 1 << 17;
constexpr std::uint64_t max_window = std::uint64_t{1} << frame_window_log_limit;
constexpr std::uint32_t zstd_magic = 0xFD2FB528;

class blob_file {
public:
    blob_file(const fs::path& path, blob_span span) : path_(path), in_(path), base_(span.offset) {
        bool regular = false;
        std::uint64_t file_size = 0;
        if (!in_.is_open() || !in_.status(regular, file_size)) fail_system();
        if (!regular) fail("not a regular file");
        if (span.offset > file_size || (span.size && *span.size > file_size - span.offset))
            fail("its payload lies past the end of the file");
        size_ = span.size.value_or(file_size - span.offset);
    }
    std::uint64_t size() const { return size_; }

    // Exactly `n` bytes at `offset`; the caller keeps within size().
    void read(std::uint64_t offset, void* dst, std::size_t n) {
        auto bytes = static_cast<unsigned char*>(dst);
        while (n > 0) {
            const long long got = in_.read_at(base_ + offset, bytes, n);
            if (got < 0) fail_system();
            if (got == 0) fail("the file became shorter while being read");
            bytes += got;
            n -= static_cast<std::size_t>(got);
            offset += static_cast<std::uint64_t>(got);
        }
    }

    [[noreturn]] void fail(const std::string& problem) const {
        throw error(quoted(path_) + ": " + problem);
    }

private:
    [[noreturn]] void fail_system() const { fail(system_text(in_.error())); }

    fs::path path_;
    input_file in_;
    std::uint64_t base_ = 0;
    std::uint64_t size_ = 0;
};

// Walks the record stream byte by byte as the decoder produces it.
class record_parser {
public:
    record_parser(const blob_file& blob, const std::function<void(const record_info&)>& each, name_rules rules,
                  bool attributes)
        : blob_(blob), each_(each), rules_(rules), names_(rules), attributes_(attributes) {}

    void feed(const unsigned char* p, std::size_t n) {
        while (n > 0) {
            switch (state_) {
                case state::name: {
                    if (!odd_) {
                        low_ = *p++, --n, odd_ = true;
                        break;
                    }
                    const char16_t unit = static_cast<char16_t>(low_ | (*p++ << 8));
                    --n, odd_ = false;
                    if (unit != 0) {
                        if (record_.name.size() == record_name_limit)
                            fail("has a name longer than " + std::to_string(record_name_limit) +
                                 " UTF-16 units");
                        record_.name.push_back(unit);
                    } else if (record_.name.empty()) {
                        state_ = state::done;
                    } else {
                        if (auto problem = name_problem(record_.name, rules_); !problem.empty())
                            fail("has a name ('" + utf16_to_utf8(record_.name) + "') that " +
                                 problem);
                        if (auto clash = names_.add(record_.name))
                            blob_.fail("records " + std::to_string(clash->earlier) + " and " +
                                       std::to_string(index_ + 1) + " cannot both be unpacked: " +
                                       clash->problem);
                        state_ = attributes_ ? state::attributes : state::size;
                        got_ = 0;
                    }
                    break;
                }
                case state::attributes: {
                    const unsigned char bits = *p++;
                    --n;
                    if ((bits & ~record_executable) != 0)
                        fail("has attributes " + std::to_string(bits) + " that no launcher knows");
                    record_.executable = (bits & record_executable) != 0;
                    state_ = state::size;
                    break;
                }
                case state::size:
                    size_bytes_[got_++] = *p++, --n;
                    if (got_ == 8) {
                        record_.size = left_ = load_u64(size_bytes_);
                        state_ = state::data;
                        if (left_ == 0) complete();
                    }
                    break;
                case state::data: {
                    const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(left_, n));
                    if (index_ == 0 && record_.head.size() < first_record_head_size)
                        record_.head.append(reinterpret_cast<const char*>(p),
                                            std::min(k, first_record_head_size - record_.head.size()));
                    p += k, n -= k, left_ -= k;
                    if (left_ == 0) complete();
                    break;
                }
                case state::done:
                    blob_.fail("the zstd frame holds data after the end record");
            }
        }
    }

    // At the end of the frame's content.
    void finish() const {
        if (state_ == state::done) return;
        blob_.fail("the record stream stops " +
                   std::string(state_ == state::name && record_.name.empty() && !odd_
                                   ? "before its end record"
                                   : "inside record " + std::to_string(index_ + 1)) +
                   " (after " + std::to_string(index_) + " complete records)");
    }

private:
    enum class state { name, attributes, size, data, done };

    [[noreturn]] void fail(const std::string& problem) const {
        blob_.fail("record " + std::to_string(index_ + 1) + " " + problem);
    }

    void complete() {
        each_(record_);
        ++index_;
        record_.name.clear();
        record_.size = 0;
        record_.executable = false;
        record_.head.clear();
        state_ = state::name;
    }

    const blob_file& blob_;
    const std::function<void(const record_info&)>& each_;
    name_rules rules_;
    record_names names_;   // the names so far, for the clashes between records
    state state_ = state::name;
    record_info record_;
    bool odd_ = false;
    unsigned char low_ = 0;
    unsigned char size_bytes_[8] = {};
    int got_ = 0;
    std::uint64_t left_ = 0;
    std::uint64_t index_ = 0;
    bool attributes_ = false;   // a blob of kind "M": an attributes byte after each name
};

struct dctx_free {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

}  // namespace

checksum_state list_records(const fs::path& path, const std::function<void(const record_info&)>& each,
                            const std::string& target, blob_span span) {
    blob_file blob(path, span);
    const std::uint64_t n = blob.size();

    unsigned char header[blob_header_size] = {};
    if (n >= blob_header_size) blob.read(0, header, blob_header_size);
    const name_rules rules = rules_for_target(target);
    if (!blob_has_header(header, n, true))
        blob.fail("not an onefile payload: bad header (it has no payload header \"" +
                  std::string(std::begin(blob_header), std::end(blob_header)) + "\")");
    const bool attributes = header[2] == blob_kind_modes;
    if (attributes && rules == name_rules::windows)
        blob.fail("a payload for the native target (its records say which files are programs): a Windows "
                  "launcher cannot unpack it (pack it with --target windows)");
    if (n < blob_header_size + blob_tail_size + 4)
        blob.fail("truncated: " + std::to_string(n) +
                  " bytes cannot hold a frame, the end byte and the length trailer");

    unsigned char tail[blob_tail_size];
    blob.read(n - blob_tail_size, tail, blob_tail_size);
    const std::uint64_t trailer = load_u64(tail + 1);
    if (trailer != n - 8)
        blob.fail("bad length trailer: it says " + std::to_string(trailer) + ", but " +
                  std::to_string(n - 8) + " bytes precede it (truncated, or data appended?)");
    if (tail[0] != blob_end_byte)
        blob.fail("bad end byte after the zstd frame: " + std::to_string(tail[0]) + " instead of 0");

    // The frame lies in [header, n - tail).
    const std::uint64_t frame_end = n - blob_tail_size;
    std::uint64_t offset = blob_header_size;

    unsigned char head[ZSTD_FRAMEHEADERSIZE_MAX] = {};
    const auto head_size = static_cast<std::size_t>(
        std::min<std::uint64_t>(sizeof head, frame_end - offset));
    blob.read(offset, head, head_size);
    const std::uint32_t magic = static_cast<std::uint32_t>(head[0]) | (head[1] << 8) |
                                (head[2] << 16) | (static_cast<std::uint32_t>(head[3]) << 24);
    if ((magic & 0xFFFFFFF0u) == 0x184D2A50u)
        blob.fail("a skippable frame stands where the one zstd frame belongs");
    if (magic != zstd_magic) blob.fail("no zstd frame after the header");
    ZSTD_frameHeader fh{};
    const std::size_t fh_rc = ZSTD_getFrameHeader(&fh, head, head_size);
    if (ZSTD_isError(fh_rc))
        blob.fail(std::string("bad zstd frame header: ") + ZSTD_getErrorName(fh_rc));
    if (fh_rc != 0) blob.fail("the zstd frame is truncated inside its header");
    if (fh.windowSize > max_window)
        blob.fail("the zstd frame needs a window of " + std::to_string(fh.windowSize >> 20) +
                  " MiB; the launcher decodes 128 MiB at most");

    std::unique_ptr<ZSTD_DCtx, dctx_free> dctx(ZSTD_createDCtx());
    if (!dctx) throw error("out of memory for the decoder");
    ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, frame_window_log_limit);

    std::vector<unsigned char> input(piece_size), output(piece_size);
    ZSTD_inBuffer in{input.data(), 0, 0};
    record_parser parser(blob, each, rules, attributes);
    while (true) {
        if (in.pos == in.size && offset < frame_end) {
            const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(piece_size, frame_end - offset));
            blob.read(offset, input.data(), k);
            offset += k;
            in = {input.data(), k, 0};
        }
        ZSTD_outBuffer out{output.data(), output.size(), 0};
        const std::size_t rc = ZSTD_decompressStream(dctx.get(), &out, &in);
        if (ZSTD_isError(rc))
            blob.fail(std::string("the zstd frame does not decode: ") + ZSTD_getErrorName(rc));
        parser.feed(output.data(), out.pos);
        if (rc == 0) break;   // the frame is complete
        if (in.pos == in.size && offset == frame_end && out.pos < out.size)
            blob.fail("the zstd frame is truncated");
    }
    if (in.pos != in.size || offset != frame_end)
        blob.fail(std::to_string(frame_end - offset + (in.size - in.pos)) +
                  " bytes follow the zstd frame before the end byte");
    parser.finish();
    // The decoder checked the content checksum at the frame's end, when the frame has one.
    return fh.checksumFlag != 0 ? checksum_state::verified : checksum_state::none;
}

std::vector<record_info> list(const fs::path& blob, const std::string& target) {
    std::vector<record_info> records;
    list_records(blob, [&](const record_info& r) { records.push_back(r); }, target);
    return records;
}

namespace {

constexpr const char* list_usage =
    "usage: onefile list BLOB|LAUNCHER [--target windows|native]\n"
    "\n"
    "Checks the payload blob BLOB whole and prints one line per record, in stream order:\n"
    "the size in bytes, a tab, the name ('\\' between folders), and for a program of a native\n"
    "payload a tab and '(program)'. Standard error then says\n"
    "'checksum: verified' when the frame's content checksum matched, 'checksum: none' when\n"
    "the frame has none (packed with --no-checksum).\n"
    "\n"
    "Given a launcher that onefile build wrote, it lists the payload inside, by the rules of the\n"
    "launcher's target, and standard error first says what the launcher runs: 'runs: the\n"
    "program ...' with its fixed arguments (--exec), or 'runs: run_code of ...'.\n"
    "\n"
    "  --target T   check the names by the file-name rules of T; default windows\n"
    "  -h, --help   show this help\n";

// A launcher's payload and what it runs, or nullopt for a file that is no executable.
struct launcher_listing {
    blob_span span;
    std::string target;
    std::string runs;   // the line for standard error
};

std::string quoted_argument(const std::u16string& argument) {
    std::string out = "\"";
    for (char c : utf16_to_utf8(argument)) {
        if (c == '"') out += '\\';   // backslashes stay as they are: they are Windows paths' own
        out += c;
    }
    return out + "\"";
}

std::optional<launcher_listing> read_launcher(const fs::path& path) {
    char magic[4] = {};
    {
        blob_file peek(path, {});
        if (peek.size() < sizeof magic) return std::nullopt;
        peek.read(0, magic, sizeof magic);
    }
    if (image::format_of(std::string_view(magic, sizeof magic)) == image::image_format::unknown) return std::nullopt;
    const mapped_file file(path);
    const std::string name = quoted(path);
    const auto where = image::find_payload(file.bytes(), name);
    const auto section = image::find_config_section(file.bytes(), name);
    if (!where || !section) throw error(name + " is an executable but no launcher that onefile build wrote");
    const image::launch_config config = image::read_config_block(*section, name);
    if (config.payload_size > where->size) throw error(name + "'s configuration block is damaged");
    launcher_listing listing;
    listing.span = {where->file_offset, config.payload_size};
    listing.target = config.target == config_target_native ? "native" : "windows";
    if (config.exec) {
        listing.runs = "runs: the program '" + utf16_to_utf8(config.entry) + "'";
        if (!config.exec_arguments.empty()) {
            listing.runs += " with the fixed arguments";
            for (const auto& argument : config.exec_arguments) listing.runs += " " + quoted_argument(argument);
        }
        listing.runs += ", then the user's\n";
    } else {
        listing.runs = "runs: run_code of the entry library '" + utf16_to_utf8(config.entry) + "'\n";
    }
    return listing;
}

}  // namespace

int command_list(const std::vector<std::string>& args) {
    return run_command(list_usage, [&] {
        std::optional<std::string> blob;
        std::optional<std::string> target;
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& arg = args[i];
            if (arg == "-h" || arg == "--help") {
                std::fputs(list_usage, stdout);
                return 0;
            }
            if (auto v = option_value(args, i, "--target")) {
                target = *v;
                continue;
            }
            if (arg.size() > 1 && arg[0] == '-') throw usage_error("unknown option '" + arg + "'");
            if (blob) throw usage_error("more than one BLOB");
            blob = arg;
        }
        if (!blob) throw usage_error("BLOB is missing");
        if (target && *target != "windows" && *target != "native")
            throw usage_error("--target must be windows or native, not '" + *target + "'");
        const fs::path blob_path = utf8_path(*blob);
        const std::optional<launcher_listing> launcher = read_launcher(blob_path);
        if (launcher && target && *target != launcher->target)
            throw usage_error(quoted(blob_path) + " is a launcher for " + launcher->target + ", not for " + *target);
        if (launcher) std::fputs(launcher->runs.c_str(), stderr);
        const checksum_state checksum = list_records(blob_path, [](const record_info& r) {
            std::printf("%llu\t%s%s\n", static_cast<unsigned long long>(r.size), utf16_to_utf8(r.name).c_str(),
                        r.executable ? "\t(program)" : "");
        }, launcher ? launcher->target : target.value_or("windows"), launcher ? launcher->span : blob_span{});
        if (std::fflush(stdout) != 0) throw error("cannot write the listing");
        std::fputs(checksum == checksum_state::verified ? "checksum: verified\n" : "checksum: none\n", stderr);
        return 0;
    });
}

}  // namespace onefile

// onefile list: the records of a payload blob, after checking the blob whole. onefile build
// checks a given blob with the same code.
//
// The blob comes from anywhere, so nothing here trusts it: the file is read in fixed pieces,
// the frame is decoded through a fixed window with the launcher's 128 MiB window limit, record
// sizes are only counted down, and names are bounded by the launcher's name buffer. Each name
// is checked alone and against the earlier ones (payload/names.h); those checks keep the names
// and their folders, nothing of the data.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#define ZSTD_STATIC_LINKING_ONLY   // frame header access; the library is linked statically
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "payload/format.h"
#include "tools/commands/cli.h"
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
    explicit blob_file(const fs::path& path) : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_.get() < 0) fail_errno();
        struct stat st{};
        if (::fstat(fd_.get(), &st) != 0) fail_errno();
        if (!S_ISREG(st.st_mode)) fail("not a regular file");
        size_ = static_cast<std::uint64_t>(st.st_size);
    }
    std::uint64_t size() const { return size_; }

    // Exactly `n` bytes at `offset`; the caller keeps within size().
    void read(std::uint64_t offset, void* dst, std::size_t n) {
        auto bytes = static_cast<unsigned char*>(dst);
        while (n > 0) {
            const ssize_t got = ::pread(fd_.get(), bytes, n, static_cast<off_t>(offset));
            if (got < 0) {
                if (errno == EINTR) continue;
                fail_errno();
            }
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
    [[noreturn]] void fail_errno() const { fail(system_text(errno)); }

    fs::path path_;
    file_descriptor fd_;
    std::uint64_t size_ = 0;
};

// Walks the record stream byte by byte as the decoder produces it.
class record_parser {
public:
    record_parser(const blob_file& blob, const std::function<void(const record_info&)>& each, name_rules rules)
        : blob_(blob), each_(each), rules_(rules), names_(rules) {}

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
                        state_ = state::size;
                        got_ = 0;
                    }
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
    enum class state { name, size, data, done };

    [[noreturn]] void fail(const std::string& problem) const {
        blob_.fail("record " + std::to_string(index_ + 1) + " " + problem);
    }

    void complete() {
        each_(record_);
        ++index_;
        record_.name.clear();
        record_.size = 0;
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
};

struct dctx_free {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

}  // namespace

checksum_state list_records(const fs::path& path, const std::function<void(const record_info&)>& each,
                            const std::string& target) {
    blob_file blob(path);
    const std::uint64_t n = blob.size();

    unsigned char header[blob_header_size] = {};
    if (n >= blob_header_size) blob.read(0, header, blob_header_size);
    if (!blob_has_header(header, n))
        blob.fail("not an onefile payload: bad header (it has no payload header \"" +
                  std::string(std::begin(blob_header), std::end(blob_header)) + "\")");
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
    record_parser parser(blob, each, rules_for_target(target));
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
    "usage: onefile list BLOB [--target windows|native]\n"
    "\n"
    "Checks the payload blob BLOB whole and prints one line per record, in stream order:\n"
    "the size in bytes, a tab, the name ('\\' between folders). Standard error then says\n"
    "'checksum: verified' when the frame's content checksum matched, 'checksum: none' when\n"
    "the frame has none (packed with --no-checksum).\n"
    "\n"
    "  --target T   check the names by the file-name rules of T; default windows\n"
    "  -h, --help   show this help\n";

}  // namespace

int command_list(const std::vector<std::string>& args) {
    return run_command(list_usage, [&] {
        std::optional<std::string> blob;
        std::string target = "windows";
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
        if (target != "windows" && target != "native")
            throw usage_error("--target must be windows or native, not '" + target + "'");
        const checksum_state checksum = list_records(*blob, [](const record_info& r) {
            std::printf("%llu\t%s\n", static_cast<unsigned long long>(r.size),
                        utf16_to_utf8(r.name).c_str());
        }, target);
        if (std::fflush(stdout) != 0) throw error("cannot write the listing");
        std::fputs(checksum == checksum_state::verified ? "checksum: verified\n" : "checksum: none\n", stderr);
        return 0;
    });
}

}  // namespace onefile

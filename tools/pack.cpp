// onefile pack: an application folder as a payload blob.
//
//   "QZ" "Y" | one zstd frame | 0x00 | u64 LE length of everything before it
//
// The frame holds the record stream: the entry library first, then every other regular file
// in UTF-16 code unit order of its name; each record is the UTF-16LE name with a NUL unit, the
// u64 LE size and the content; a lone NUL unit ends the stream.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#define ZSTD_STATIC_LINKING_ONLY   // frame header access; the library is linked statically
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/cli.h"
#include "tools/names.h"
#include "tools/onefile.h"

namespace fs = std::filesystem;

namespace onefile {

namespace {

constexpr int default_level = 12;
constexpr int max_window_log = 27;            // the launcher's decoder accepts 128 MiB at most
constexpr std::size_t read_chunk = 1 << 20;   // file data is fed to the compressor in 1 MiB pieces
constexpr int job_size = 16 << 20;             // bytes of record stream per compression job
constexpr std::uint64_t raw_start_threshold = 16 << 20;   // streams from here on start with raw blocks

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

std::string system_text(int code) { return std::strerror(code); }

// ---- file handles ----------------------------------------------------------------------------

class file_descriptor {
public:
    explicit file_descriptor(int fd = -1) : fd_(fd) {}
    file_descriptor(file_descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    file_descriptor& operator=(file_descriptor&& other) noexcept {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~file_descriptor() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// The temporary file being written, for the signal handler: an interrupted pack removes it too.
char pending_temp[4096];
volatile std::sig_atomic_t pending_set = 0;

constexpr int watched_signals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction previous_actions[3];

extern "C" void remove_pending_and_die(int sig) {
    if (pending_set) ::unlink(pending_temp);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void watch_temp(const std::string& path) {
    if (path.size() >= sizeof pending_temp) return;
    std::memcpy(pending_temp, path.c_str(), path.size() + 1);
    pending_set = 1;
    struct sigaction action{};
    action.sa_handler = remove_pending_and_die;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < 3; ++i) ::sigaction(watched_signals[i], &action, &previous_actions[i]);
}

void unwatch_temp() {
    if (!pending_set) return;
    for (int i = 0; i < 3; ++i) ::sigaction(watched_signals[i], &previous_actions[i], nullptr);
    pending_set = 0;
}

// The blob on its way: a temporary file next to the output, renamed over it by commit() and
// removed if commit() is never reached.
class temporary_output {
public:
    explicit temporary_output(fs::path output) : output_(std::move(output)) {
        fs::path dir = output_.parent_path();
        if (dir.empty()) dir = ".";
        std::string pattern = (dir / ("." + output_.filename().string() + ".XXXXXX")).string();
        const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0) {
            const int code = errno;
            throw error("cannot create a file in " + quoted(dir) + ": " + system_text(code));
        }
        fd_.reset(fd);
        temp_ = pattern;
        watch_temp(pattern);
    }
    temporary_output(const temporary_output&) = delete;
    temporary_output& operator=(const temporary_output&) = delete;
    ~temporary_output() {
        if (!committed_) {
            fd_.reset();
            ::unlink(temp_.c_str());
        }
        unwatch_temp();
    }

    void write(const void* data, std::size_t size) {
        auto bytes = static_cast<const unsigned char*>(data);
        while (size > 0) {
            const ssize_t n = ::write(fd_.get(), bytes, size);
            if (n < 0) {
                if (errno == EINTR) continue;
                fail(errno);
            }
            bytes += n;
            size -= static_cast<std::size_t>(n);
            written_ += static_cast<std::uint64_t>(n);
        }
    }

    std::uint64_t written() const { return written_; }

    void commit() {
        // mkostemp makes the file private; a blob gets the usual permissions of a new file.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        if (::fchmod(fd_.get(), 0666 & ~mask) != 0) fail(errno);
        if (::close(fd_.release()) != 0) fail(errno);
        if (::rename(temp_.c_str(), output_.c_str()) != 0) fail(errno);
        committed_ = true;
    }

private:
    [[noreturn]] void fail(int code) {
        throw error("cannot write " + quoted(output_) + ": " + system_text(code));
    }

    fs::path output_;
    fs::path temp_;
    file_descriptor fd_;
    std::uint64_t written_ = 0;
    bool committed_ = false;
};

// ---- the folder ------------------------------------------------------------------------------

struct source_file {
    fs::path path;          // on disk
    std::u16string name;    // the record name
    std::uint64_t size = 0;
};

struct folder_scan {
    std::vector<source_file> files;
    std::vector<fs::path> empty_folders;
};

class scanner {
public:
    scanner(const fs::path& root, bool follow_links) : root_(root), follow_(follow_links) {}

    folder_scan run() {
        struct stat st{};
        if (::stat(root_.c_str(), &st) != 0) {
            const int code = errno;
            throw error("cannot read the application folder " + quoted(root_) + ": " +
                        system_text(code));
        }
        if (!S_ISDIR(st.st_mode))
            throw error("the application folder " + quoted(root_) + " is not a folder");
        walk(root_, u"", st);
        return std::move(result_);
    }

private:
    // Walks one folder; returns whether any file lies below it.
    bool walk(const fs::path& dir, const std::u16string& prefix, const struct stat& dir_stat) {
        ancestors_.emplace_back(dir_stat.st_dev, dir_stat.st_ino);
        std::vector<fs::path> children;
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            children.push_back(it->path());
        if (ec) throw error("cannot read the folder " + quoted(dir) + ": " + ec.message());
        // Readdir order differs between file systems; sorting keeps the walk and its first error
        // the same everywhere (records are sorted by their UTF-16 names later).
        std::sort(children.begin(), children.end());

        bool any_file = false;
        std::vector<fs::path> empty_here;
        for (const auto& child : children) {
            const std::string raw = child.filename().string();
            const auto component = utf8_to_utf16(raw);
            if (!component) throw error(quoted(child) + ": the name is not valid UTF-8");
            if (auto problem = component_problem(*component); !problem.empty())
                throw error(quoted(child) + ": the name " + problem);
            std::u16string name = prefix.empty() ? *component : prefix + u"\\" + *component;
            if (name.size() > max_name_units)
                throw error(quoted(child) + ": the name in the payload would be " +
                            std::to_string(name.size()) + " UTF-16 units long, more than " +
                            std::to_string(max_name_units));

            struct stat st{};
            if (::lstat(child.c_str(), &st) != 0) {
                const int code = errno;
                throw error("cannot read " + quoted(child) + ": " + system_text(code));
            }
            if (S_ISLNK(st.st_mode)) {
                if (!follow_)
                    throw error(quoted(child) +
                                " is a symbolic link (use --follow-links to pack what it points to)");
                if (::stat(child.c_str(), &st) != 0) {
                    const int code = errno;
                    throw error(quoted(child) + " is a symbolic link that cannot be followed: " +
                                system_text(code));
                }
            }
            if (S_ISDIR(st.st_mode)) {
                for (const auto& [dev, ino] : ancestors_)
                    if (dev == st.st_dev && ino == st.st_ino)
                        throw error(quoted(child) + " leads back to a folder that contains it");
                const auto mark = result_.empty_folders.size();
                if (walk(child, name, st)) {
                    any_file = true;
                } else {
                    // Only the topmost folder of an empty subtree is worth naming.
                    result_.empty_folders.resize(mark);
                    empty_here.push_back(child);
                }
            } else if (S_ISREG(st.st_mode)) {
                result_.files.push_back({child, std::move(name), static_cast<std::uint64_t>(st.st_size)});
                any_file = true;
            } else {
                throw error(quoted(child) + " is not a regular file or folder");
            }
        }
        result_.empty_folders.insert(result_.empty_folders.end(), empty_here.begin(),
                                     empty_here.end());
        ancestors_.pop_back();
        return any_file;
    }

    fs::path root_;
    bool follow_;
    folder_scan result_;
    std::vector<std::pair<dev_t, ino_t>> ancestors_;
};

// Windows ignores letter case: two names that fold to the same text would unpack to one file,
// and a file whose folded name is a folder of another record could not be created.
void check_case_collisions(const std::vector<source_file>& files) {
    std::map<std::u16string, const std::u16string*> by_file;
    std::map<std::u16string, std::u16string> by_folder;
    for (const auto& file : files) {
        const auto folded = fold_case(file.name);
        auto [it, fresh] = by_file.emplace(folded, &file.name);
        if (!fresh)
            throw error("'" + utf16_to_utf8(*it->second) + "' and '" + utf16_to_utf8(file.name) +
                        "' differ only in letter case; Windows would unpack them to one file");
        for (auto pos = file.name.find(u'\\'); pos != std::u16string::npos;
             pos = file.name.find(u'\\', pos + 1))
            by_folder.emplace(folded.substr(0, pos), file.name.substr(0, pos));
    }
    for (const auto& [folded, folder] : by_folder)
        if (auto it = by_file.find(folded); it != by_file.end())
            throw error("the file '" + utf16_to_utf8(*it->second) + "' and the folder '" +
                        utf16_to_utf8(folder) + "' would have the same name on Windows");
}

std::u16string entry_name(const std::string& entry) {
    std::string normal = entry;
    std::replace(normal.begin(), normal.end(), '\\', '/');
    const auto wide = utf8_to_utf16(normal);
    if (!wide) throw error("the entry '" + entry + "' is not valid UTF-8");
    std::u16string name;
    std::size_t start = 0;
    while (true) {
        const auto end = wide->find(u'/', start);
        const auto component = std::u16string_view(*wide).substr(start, end == wide->npos ? wide->npos : end - start);
        if (auto problem = component_problem(component); !problem.empty())
            throw error("the entry '" + entry + "' " + problem);
        if (!name.empty()) name += u'\\';
        name += component;
        if (end == wide->npos) break;
        start = end + 1;
    }
    return name;
}

// ---- progress --------------------------------------------------------------------------------

class progress_display {
public:
    progress_display(bool on, std::uint64_t files, std::uint64_t bytes)
        : on_(on), total_files_(files), total_bytes_(bytes), start_(clock::now()), last_(start_) {}

    void advance(std::uint64_t bytes) {
        bytes_ += bytes;
        tick();
    }
    void file_done() {
        ++files_;
        tick();
    }
    void finish(const pack_result& result, const fs::path& output) {
        if (!on_) return;
        const double seconds = elapsed();
        std::fprintf(stderr, "\r%-78s\r", "");
        std::fprintf(stderr, "packed %llu files (%.1f MB) into %s (%.1f MB) in %.1f s\n",
                     static_cast<unsigned long long>(result.files), result.data_bytes / 1e6,
                     output.c_str(), result.blob_bytes / 1e6, seconds);
    }

private:
    using clock = std::chrono::steady_clock;

    double elapsed() const {
        return std::chrono::duration<double>(clock::now() - start_).count();
    }
    void tick() {
        if (!on_) return;
        const auto now = clock::now();
        if (now - last_ < std::chrono::milliseconds(100)) return;
        last_ = now;
        const double seconds = std::max(elapsed(), 1e-3);
        std::fprintf(stderr, "\r%llu/%llu files, %.1f/%.1f MB, %.1f MB/s   ",
                     static_cast<unsigned long long>(files_),
                     static_cast<unsigned long long>(total_files_), bytes_ / 1e6,
                     total_bytes_ / 1e6, bytes_ / 1e6 / seconds);
        std::fflush(stderr);
    }

    bool on_;
    std::uint64_t total_files_, total_bytes_;
    std::uint64_t files_ = 0, bytes_ = 0;
    clock::time_point start_, last_;
};

// ---- compression -----------------------------------------------------------------------------

struct cctx_free {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

class frame_writer {
public:
    frame_writer(temporary_output& out, int level, int threads, int window_log, bool raw_start)
        : out_(out), cctx_(ZSTD_createCCtx()), buffer_(ZSTD_CStreamOutSize() * 8), window_log_(window_log),
          raw_written_(!raw_start), compressor_started_(!raw_start) {
        if (!cctx_) throw error("out of memory for the compressor");
        set(ZSTD_c_compressionLevel, level);
        set(ZSTD_c_windowLog, window_log);
        set(ZSTD_c_checksumFlag, 0);
        set(ZSTD_c_contentSizeFlag, 0);
        set(ZSTD_c_dictIDFlag, 0);
        // Long-distance matching finds repeats across the whole window cheaply. Without it a job
        // needs an overlap of a quarter window (32 MiB) from the job before, which also raises
        // every job to that size: half the workers idle on an application of a few hundred MB.
        set(ZSTD_c_enableLongDistanceMatching, 1);
        // Worker threads still give one frame. A library built without threads refuses the
        // parameter; it then compresses on this thread.
        // Jobs of a fixed size keep the workers busy on a few hundred megabytes (the library's
        // own choice grows with the level to hundreds of megabytes per job) and make the output
        // the same whatever the number of workers.
        if (threads > 0 && !ZSTD_isError(ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_nbWorkers, threads)))
            set(ZSTD_c_jobSize, job_size);
    }

    // The first raw_size bytes of the record stream go into the frame as raw blocks, the rest
    // through the compressor. A launcher that joins a run makes one decoder call for its 128 KiB
    // window (the entry library's name lies at the start), and that call decodes two blocks:
    // the one that fills the window and, eagerly, the next. A raw block of 128 KiB and one of a
    // single byte cost it a copy instead of decoding; the price is at most 128 KiB of the blob,
    // paid only by streams large enough for it not to matter (raw_start).
    void feed(const void* data, std::size_t size) {
        const std::size_t taken = take_raw(data, size);
        if (taken == size) return;
        compress(static_cast<const unsigned char*>(data) + taken, size - taken, ZSTD_e_continue);
    }
    void finish(const void* data, std::size_t size) {
        const std::size_t taken = take_raw(data, size);
        if (!raw_written_) write_raw_block();
        // Told the whole input at its first call, the compressor would record the content size
        // and drop the window descriptor: it gets the rest first, then the end.
        compress(static_cast<const unsigned char*>(data) + taken, size - taken, ZSTD_e_continue);
        compress(nullptr, 0, ZSTD_e_end);
    }

    // The first bytes of the frame, enough for its header.
    const std::vector<unsigned char>& head() const { return head_; }
    std::uint64_t frame_bytes() const { return frame_bytes_; }

private:
    static constexpr std::size_t raw_block_size = 128 << 10;   // the largest block zstd allows
    static constexpr std::size_t raw_size = raw_block_size + 1;

    // Collects the stream's first bytes; writes the frame header and the raw blocks once full.
    std::size_t take_raw(const void* data, std::size_t size) {
        if (raw_written_) return 0;
        const std::size_t k = std::min(size, raw_size - raw_.size());
        raw_.insert(raw_.end(), static_cast<const unsigned char*>(data),
                    static_cast<const unsigned char*>(data) + k);
        if (raw_.size() == raw_size) write_raw_block();
        return k;
    }

    // The frame header as the compressor writes it (no content size, checksum or dictionary:
    // descriptor 0x00, then the window descriptor), and raw blocks that are not the last one.
    // A block holds no more than the window either; the window holds the whole stream. The
    // compressor's own frame header is dropped later; its blocks follow these, and their
    // matches reach no further back than the window.
    void write_raw_block() {
        raw_written_ = true;
        const unsigned char header[6] = {0x28, 0xB5, 0x2F, 0xFD, 0x00,
                                         static_cast<unsigned char>((window_log_ - 10) << 3)};
        emit(header, sizeof header);
        const std::size_t block_limit = std::min(raw_block_size, std::size_t{1} << window_log_);
        for (std::size_t at = 0; at < raw_.size(); at += block_limit) {
            const auto n = static_cast<std::uint32_t>(std::min(block_limit, raw_.size() - at));
            const unsigned char block[3] = {static_cast<unsigned char>(n << 3),   // raw, not last
                                            static_cast<unsigned char>(n >> 5),
                                            static_cast<unsigned char>(n >> 13)};
            emit(block, sizeof block);
            emit(raw_.data() + at, n);
        }
        raw_.clear();
        raw_.shrink_to_fit();
    }

    void emit(const unsigned char* data, std::size_t size) {
        const auto keep = std::min<std::size_t>(ZSTD_FRAMEHEADERSIZE_MAX - head_.size(), size);
        head_.insert(head_.end(), data, data + keep);
        out_.write(data, size);
        frame_bytes_ += size;
    }

    void set(ZSTD_cParameter parameter, int value) {
        const std::size_t rc = ZSTD_CCtx_setParameter(cctx_.get(), parameter, value);
        if (ZSTD_isError(rc))
            throw error(std::string("compressor setting refused: ") + ZSTD_getErrorName(rc));
    }

    void compress(const void* data, std::size_t size, ZSTD_EndDirective mode) {
        ZSTD_inBuffer in{data, size, 0};
        while (true) {
            ZSTD_outBuffer out{buffer_.data(), buffer_.size(), 0};
            const std::size_t rc = ZSTD_compressStream2(cctx_.get(), &out, &in, mode);
            if (ZSTD_isError(rc))
                throw error(std::string("compression failed: ") + ZSTD_getErrorName(rc));
            std::size_t from = 0;
            if (out.pos > 0 && !compressor_started_) {
                // The compressor's frame header, the same six bytes as the one written already.
                compressor_started_ = true;
                const unsigned char* h = buffer_.data();
                if (out.pos < 6 || std::memcmp(h, head_.data(), 6) != 0)
                    throw error("the compressor began its frame with an unexpected header");
                from = 6;
            }
            if (out.pos > from) emit(buffer_.data() + from, out.pos - from);
            if (mode == ZSTD_e_end ? rc == 0 : in.pos == in.size) break;
        }
    }

    temporary_output& out_;
    std::unique_ptr<ZSTD_CCtx, cctx_free> cctx_;
    std::vector<unsigned char> buffer_;
    std::vector<unsigned char> head_;
    std::uint64_t frame_bytes_ = 0;
    int window_log_;
    std::vector<unsigned char> raw_;
    bool raw_written_;
    bool compressor_started_;
};

void put_u64(unsigned char* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Feeds one file's content, checking that it is still the size that the scan saw.
void feed_file(frame_writer& frame, const source_file& file, bool follow_links,
               std::vector<unsigned char>& chunk, progress_display& progress) {
    // Without follow_links, a file swapped for a symbolic link since the scan makes the open fail
    // instead of packing what the link points to.
    const int flags = O_RDONLY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
    file_descriptor fd(::open(file.path.c_str(), flags));
    if (fd.get() < 0) {
        // errno is copied first, because building the message may overwrite it.
        const int code = errno;
        throw error("cannot read " + quoted(file.path) + ": " + system_text(code));
    }
    auto changed = [&] { return error(quoted(file.path) + " changed size while being read"); };
    // Counts down from the scanned size, which is already in the stream as part of the record's
    // head. A file of 2.5 MiB is read as 1 MiB, 1 MiB and 0.5 MiB, or in more pieces if reads come
    // back short, and then probed with a 1-byte read. An empty file goes straight to the probe.
    std::uint64_t left = file.size;
    while (true) {
        // Once the expected bytes are in, one more read must find the end of the file.
        const std::size_t want = left > 0 ? static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size())) : 1;
        const ssize_t n = ::read(fd.get(), chunk.data(), want);
        if (n < 0) {
            // An interrupted read delivered nothing and left is unchanged, so the same read is
            // simply repeated.
            if (errno == EINTR) continue;
            const int code = errno;
            throw error("cannot read " + quoted(file.path) + ": " + system_text(code));
        }
        // The file grew if the probe returns a byte. That byte is never fed, since a reader would
        // take it for the start of the next record.
        if (left == 0) {
            if (n != 0) throw changed();
            return;
        }
        // The file ended early. Going on would make the following records count as this file's
        // content.
        if (n == 0) throw changed();
        frame.feed(chunk.data(), static_cast<std::size_t>(n));
        left -= static_cast<std::uint64_t>(n);
        progress.advance(static_cast<std::uint64_t>(n));
    }
}

// The smallest window that holds the whole record stream, within the launcher's limit.
int window_log_for(std::uint64_t stream_bytes) {
    int log = ZSTD_WINDOWLOG_MIN;
    while (log < max_window_log && (std::uint64_t{1} << log) < stream_bytes) ++log;
    return log;
}

// Computes the uncompressed stream size from name lengths in UTF-16 units and file sizes, and must
// match what pack feeds byte for byte. A 5-unit name with 100 bytes of content takes 2 * (5 + 1) +
// 8 + 100 = 120 bytes, so a stream of that one record is 122 bytes long.
std::uint64_t record_stream_size(const std::vector<std::pair<std::size_t, std::uint64_t>>& records) {
    std::uint64_t total = 2;   // the end record
    for (const auto& [units, size] : records) total += 2 * (units + 1) + 8 + size;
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
    const auto entry = entry_name(options.entry);

    folder_scan scan = scanner(options.app_dir, options.follow_links).run();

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
        throw error("the entry '" + options.entry + "' is not a regular file in " +
                    quoted(options.app_dir));
    std::iter_swap(files.begin(), entry_it);
    std::sort(files.begin() + 1, files.end(),
              [](const source_file& a, const source_file& b) { return a.name < b.name; });
    check_case_collisions(files);

    if (!scan.empty_folders.empty())
        std::fprintf(stderr, "warning: empty folders are not carried: %s%s\n",
                     scan.empty_folders.front().c_str(), scan.empty_folders.size() > 1 ? " ..." : "");

    pack_result result;
    std::vector<std::pair<std::size_t, std::uint64_t>> shape;
    for (const auto& f : files) {
        shape.emplace_back(f.name.size(), f.size);
        result.data_bytes += f.size;
    }
    result.files = files.size();
    result.stream_bytes = record_stream_size(shape);
    const int window_log = window_log_for(result.stream_bytes);

    temporary_output out(options.output);
    const unsigned char header[3] = {'Q', 'Z', 'Y'};
    out.write(header, sizeof header);

    progress_display progress(options.progress, result.files, result.data_bytes);
    // Small applications keep the smallest blob; joining them costs little anyway.
    frame_writer frame(out, level, threads, window_log, result.stream_bytes >= raw_start_threshold);
    std::vector<unsigned char> chunk(read_chunk);
    for (const auto& file : files) {
        std::vector<unsigned char> head(2 * (file.name.size() + 1) + 8);
        for (std::size_t i = 0; i < file.name.size(); ++i) {
            head[2 * i] = static_cast<unsigned char>(file.name[i] & 0xFF);
            head[2 * i + 1] = static_cast<unsigned char>(file.name[i] >> 8);
        }
        put_u64(head.data() + 2 * (file.name.size() + 1), file.size);
        frame.feed(head.data(), head.size());
        feed_file(frame, file, options.follow_links, chunk, progress);
        progress.file_done();
    }
    const unsigned char end_record[2] = {0, 0};
    frame.finish(end_record, sizeof end_record);

    ZSTD_frameHeader fh{};
    if (ZSTD_getFrameHeader(&fh, frame.head().data(), frame.head().size()) != 0 ||
        fh.frameType != ZSTD_frame || fh.windowSize > (std::uint64_t{1} << max_window_log) ||
        fh.checksumFlag != 0 || fh.dictID != 0 || fh.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN)
        throw error("the compressor wrote an unexpected frame header into " + quoted(options.output));

    unsigned char tail[9] = {0};
    put_u64(tail + 1, out.written() + 1);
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
    "\n"
    "Packs every regular file below APP_DIR into the payload blob BLOB, the entry library\n"
    "REL_PATH (relative to APP_DIR, '/' or '\\' between folders) first.\n"
    "\n"
    "  --entry REL_PATH   the library that the launcher loads and whose run_code it calls\n"
    "  -o, --output BLOB  the blob to write (replaced only when packing succeeds)\n"
    "  --level N          zstd level, 1..22 or negative for faster; default 12\n"
    "                     (19 and above are very slow on hundreds of megabytes)\n"
    "  --threads N        compression threads; default one per core\n"
    "  --follow-links     pack what symbolic links point to instead of refusing them\n"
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
                entry = *v;
            } else if (auto v = option_value(args, i, "-o")) {
                output = *v;
            } else if (auto v = option_value(args, i, "--output")) {
                output = *v;
            } else if (auto v = option_value(args, i, "--level")) {
                options.level = parse_int("--level", *v);
            } else if (auto v = option_value(args, i, "--threads")) {
                options.threads = parse_int("--threads", *v);
            } else if (arg == "--follow-links") {
                options.follow_links = true;
            } else if (arg.size() > 1 && arg[0] == '-') {
                throw usage_error("unknown option '" + arg + "'");
            } else if (!app_dir) {
                app_dir = arg;
            } else {
                throw usage_error("more than one APP_DIR: '" + *app_dir + "' and '" + arg + "'");
            }
        }
        if (!app_dir) throw usage_error("APP_DIR is missing");
        if (!entry) throw usage_error("--entry is missing");
        if (!output) throw usage_error("-o BLOB is missing");
        options.app_dir = *app_dir;
        options.entry = *entry;
        options.output = *output;
        options.progress = ::isatty(2) != 0;
        pack(options);
        return 0;
    });
}

}  // namespace onefile

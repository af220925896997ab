#include "tools/host/files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "tools/onefile.h"

namespace fs = std::filesystem;

namespace onefile {

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

std::string system_text(int code) { return std::strerror(code); }

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw error("cannot read " + quoted(path));
    std::ostringstream data;
    data << in.rdbuf();
    if (in.bad()) throw error("cannot read " + quoted(path));
    return data.str();
}

void write_file(const fs::path& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    if (!out) throw error("cannot write " + quoted(path));
}

// ---- file descriptor -------------------------------------------------------------------------

file_descriptor::file_descriptor(file_descriptor&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

file_descriptor& file_descriptor::operator=(file_descriptor&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
}

int file_descriptor::release() { return std::exchange(fd_, -1); }

void file_descriptor::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

// ---- mapped file -----------------------------------------------------------------------------

mapped_file::mapped_file(const fs::path& path) {
    file_descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st{};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
        const int code = errno;
        throw error("cannot read " + quoted(path) + ": " + system_text(code));
    }
    if (!S_ISREG(st.st_mode)) throw error("cannot read " + quoted(path) + ": it is not a file");
    size_ = static_cast<std::size_t>(st.st_size);
    if (size_ == 0) return;
    void* data = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (data == MAP_FAILED) {
        const int code = errno;
        throw error("cannot map " + quoted(path) + ": " + system_text(code));
    }
    data_ = data;
}

mapped_file::~mapped_file() {
    if (data_) ::munmap(data_, size_);
}

// ---- atomic output ---------------------------------------------------------------------------

namespace {

// The temporary files not yet committed, for the signal handler: an interrupted command removes
// them too. A command has one at a time, or two when it packs on the way to another output.
constexpr int pending_slots = 4;
char pending_paths[pending_slots][4096];
volatile std::sig_atomic_t pending_used[pending_slots];
int pending_count = 0;

constexpr int watched_signals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction previous_actions[3];

extern "C" void remove_pending_and_die(int sig) {
    for (int i = 0; i < pending_slots; ++i)
        if (pending_used[i]) ::unlink(pending_paths[i]);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// The slot now holding `path`, or -1 when none is free or the path does not fit.
int watch(const std::string& path) {
    if (path.size() >= sizeof pending_paths[0]) return -1;
    for (int i = 0; i < pending_slots; ++i) {
        if (pending_used[i]) continue;
        std::memcpy(pending_paths[i], path.c_str(), path.size() + 1);
        pending_used[i] = 1;
        if (pending_count++ == 0) {
            struct sigaction action{};
            action.sa_handler = remove_pending_and_die;
            sigemptyset(&action.sa_mask);
            for (int k = 0; k < 3; ++k) ::sigaction(watched_signals[k], &action, &previous_actions[k]);
        }
        return i;
    }
    return -1;
}

void unwatch(int slot) {
    if (slot < 0) return;
    pending_used[slot] = 0;
    if (--pending_count == 0)
        for (int k = 0; k < 3; ++k) ::sigaction(watched_signals[k], &previous_actions[k], nullptr);
}

}  // namespace

atomic_output::atomic_output(fs::path output) : output_(std::move(output)) {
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
    slot_ = watch(pattern);
}

atomic_output::~atomic_output() {
    if (!committed_) {
        fd_.reset();
        ::unlink(temp_.c_str());
    }
    unwatch(slot_);
}

void atomic_output::write(const void* data, std::size_t size) {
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

const fs::path& atomic_output::hand_over() {
    if (::close(fd_.release()) != 0) fail(errno);
    return temp_;
}

void atomic_output::commit(bool executable) {
    if (fd_.get() >= 0) {
        // mkostemp makes the file private; what is written here gets the usual permissions.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        if (::fchmod(fd_.get(), (executable ? 0777 : 0666) & ~mask) != 0) fail(errno);
        if (::close(fd_.release()) != 0) fail(errno);
    }
    if (::rename(temp_.c_str(), output_.c_str()) != 0) fail(errno);
    committed_ = true;
}

void atomic_output::fail(int code) const {
    throw error("cannot write " + quoted(output_) + ": " + system_text(code));
}

// ---- temporary directory ---------------------------------------------------------------------

temporary_directory::temporary_directory(std::string_view prefix) {
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) {
        const int code = errno;
        throw error("cannot create a temporary directory: " + system_text(code));
    }
    path_ = pattern;
}

temporary_directory::~temporary_directory() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

}  // namespace onefile

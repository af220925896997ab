// files.h on POSIX: descriptors, mmap, mkostemp and rename, and a signal handler that removes
// the temporary files of an interrupted command.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "tools/host/files.h"
#include "tools/onefile.h"

namespace fs = std::filesystem;

namespace onefile {

std::string path_text(const fs::path& path) { return path.string(); }

fs::path utf8_path(std::string_view text) { return fs::path(std::string(text)); }

int last_system_error() { return errno; }

std::string system_text(int code) { return std::strerror(code); }

bool is_not_found(int code) { return code == ENOENT; }

// ---- input file ------------------------------------------------------------------------------

input_file::input_file(const fs::path& path, bool follow_links) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
    if (fd < 0) error_ = errno;
    else handle_ = fd;
}

input_file::~input_file() {
    if (is_open()) ::close(static_cast<int>(handle_));
}

bool input_file::status(bool& regular, std::uint64_t& size) {
    struct stat st {};
    if (::fstat(static_cast<int>(handle_), &st) != 0) {
        error_ = errno;
        return false;
    }
    regular = S_ISREG(st.st_mode);
    size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

long long input_file::read(void* buffer, std::size_t size) {
    while (true) {
        const ssize_t n = ::read(static_cast<int>(handle_), buffer, size);
        if (n >= 0) return n;
        if (errno != EINTR) {
            error_ = errno;
            return -1;
        }
    }
}

long long input_file::read_at(std::uint64_t offset, void* buffer, std::size_t size) {
    while (true) {
        const ssize_t n = ::pread(static_cast<int>(handle_), buffer, size, static_cast<off_t>(offset));
        if (n >= 0) return n;
        if (errno != EINTR) {
            error_ = errno;
            return -1;
        }
    }
}

// ---- mapped file -----------------------------------------------------------------------------

mapped_file::mapped_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        const int code = errno;
        if (fd >= 0) ::close(fd);
        throw error("cannot read " + quoted(path) + ": " + system_text(code));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        throw error("cannot read " + quoted(path) + ": it is not a file");
    }
    size_ = static_cast<std::size_t>(st.st_size);
    void* data = size_ == 0 ? nullptr : ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    const int code = errno;
    ::close(fd);   // the mapping keeps the file
    if (data == MAP_FAILED) throw error("cannot map " + quoted(path) + ": " + system_text(code));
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

void close_handle(std::intptr_t& handle) {
    if (handle >= 0) ::close(static_cast<int>(handle));
    handle = -1;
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
    handle_ = fd;
    temp_ = pattern;
    slot_ = watch(pattern);
}

atomic_output::~atomic_output() {
    if (!committed_) {
        close_handle(handle_);
        ::unlink(temp_.c_str());
    }
    unwatch(slot_);
}

void atomic_output::write(const void* data, std::size_t size) {
    auto bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(static_cast<int>(handle_), bytes, size);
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
    const int fd = static_cast<int>(std::exchange(handle_, -1));
    if (::close(fd) != 0) fail(errno);
    return temp_;
}

void atomic_output::commit(bool executable) {
    if (handle_ >= 0) {
        // mkostemp makes the file private; what is written here gets the usual permissions.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        if (::fchmod(static_cast<int>(handle_), (executable ? 0777 : 0666) & ~mask) != 0) fail(errno);
        const int fd = static_cast<int>(std::exchange(handle_, -1));
        if (::close(fd) != 0) fail(errno);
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

}  // namespace onefile

#include "tools/host/progress.h"

#include <algorithm>
#include <cstdio>

#include "tools/host/files.h"

namespace onefile {

progress_display::progress_display(bool on, std::uint64_t files, std::uint64_t bytes)
    : on_(on), total_files_(files), total_bytes_(bytes), start_(clock::now()), last_(start_) {}

void progress_display::advance(std::uint64_t bytes) {
    bytes_ += bytes;
    tick();
}

void progress_display::file_done() {
    ++files_;
    tick();
}

void progress_display::finish(const pack_result& result, const std::filesystem::path& output) {
    if (!on_) return;
    const double seconds = elapsed();
    std::fprintf(stderr, "\r%-78s\r", "");
    std::fprintf(stderr, "packed %llu files (%.1f MB) into %s (%.1f MB) in %.1f s\n",
                 static_cast<unsigned long long>(result.files), result.data_bytes / 1e6,
                 path_text(output).c_str(), result.blob_bytes / 1e6, seconds);
}

double progress_display::elapsed() const {
    return std::chrono::duration<double>(clock::now() - start_).count();
}

void progress_display::tick() {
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

}  // namespace onefile

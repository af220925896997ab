// Progress of a pack on standard error: one line rewritten at most ten times a second while the
// files are read, and a summary at the end. Silent when off.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "tools/onefile.h"

namespace onefile {

class progress_display {
public:
    progress_display(bool on, std::uint64_t files, std::uint64_t bytes);

    void advance(std::uint64_t bytes);   // file data read
    void file_done();
    void finish(const pack_result& result, const std::filesystem::path& output);

private:
    using clock = std::chrono::steady_clock;

    double elapsed() const;
    void tick();

    bool on_;
    std::uint64_t total_files_, total_bytes_;
    std::uint64_t files_ = 0, bytes_ = 0;
    clock::time_point start_, last_;
};

}  // namespace onefile

// XXH64, the hash whose low 32 bits a zstd frame carries as its content checksum. The frame
// writer hashes the record stream itself, since part of the stream reaches the frame as raw
// blocks that the compressor never sees.
#pragma once

#include <cstddef>
#include <cstdint>

namespace onefile {

// Streaming XXH64 with seed 0: update with the data in any pieces, then digest.
class xxh64 {
public:
    xxh64();
    void update(const void* data, std::size_t size);
    std::uint64_t digest() const;

private:
    std::uint64_t acc_[4];
    std::uint64_t total_ = 0;
    unsigned char pending_[32];   // the start of a stripe not yet complete
    std::size_t pending_size_ = 0;
};

}  // namespace onefile

/*
 * Computes XXH64 over data that arrives in pieces. update runs each full 32-byte stripe through
 * four accumulators and keeps the rest in pending_, so the way the data is cut does not change the
 * result. digest folds the accumulators together, mixes in the length and the pending bytes, and
 * leaves the state untouched, so more data may follow. The arithmetic relies on unsigned 64-bit
 * wraparound.
 */
#include "tools/xxh64.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace onefile {

namespace {

constexpr std::uint64_t p1 = 0x9E3779B185EBCA87ull;
constexpr std::uint64_t p2 = 0xC2B2AE3D27D4EB4Full;
constexpr std::uint64_t p3 = 0x165667B19E3779F9ull;
constexpr std::uint64_t p4 = 0x85EBCA77C2B2AE63ull;
constexpr std::uint64_t p5 = 0x27D4EB2F165667C5ull;

// `r` must lie from 1 to 63, as a shift by 64 is undefined.
std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// Little-endian loads; on a little-endian host a plain copy, which compiles to one load.
std::uint64_t read64(const unsigned char* p) {
    if constexpr (std::endian::native == std::endian::little) {
        std::uint64_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

std::uint32_t read32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint64_t round(std::uint64_t acc, std::uint64_t lane) {
    acc += lane * p2;
    return rotl(acc, 31) * p1;
}

std::uint64_t merge(std::uint64_t h, std::uint64_t acc) {
    h ^= round(0, acc);
    return h * p1 + p4;
}

void stripe(std::uint64_t* acc, const unsigned char* p) {
    for (int i = 0; i < 4; ++i) acc[i] = round(acc[i], read64(p + 8 * i));
}

}  // namespace

xxh64::xxh64() : acc_{p1 + p2, p2, 0, 0 - p1} {}

void xxh64::update(const void* data, std::size_t size) {
    auto p = static_cast<const unsigned char*>(data);
    total_ += size;
    // With 20 bytes pending and 50 arriving, 12 complete the stripe, the loop takes 32 and 6 stay
    // pending. On return pending_size_ is below 32.
    if (pending_size_ > 0) {
        const std::size_t k = std::min(size, sizeof pending_ - pending_size_);
        std::memcpy(pending_ + pending_size_, p, k);
        pending_size_ += k;
        p += k;
        size -= k;
        if (pending_size_ < sizeof pending_) return;
        stripe(acc_, pending_);
        pending_size_ = 0;
    }
    for (; size >= 32; p += 32, size -= 32) stripe(acc_, p);
    std::memcpy(pending_, p, size);
    pending_size_ = size;
}

std::uint64_t xxh64::digest() const {
    std::uint64_t h;
    // The accumulators matter only once a stripe has gone through them.
    if (total_ >= 32) {
        h = rotl(acc_[0], 1) + rotl(acc_[1], 7) + rotl(acc_[2], 12) + rotl(acc_[3], 18);
        for (std::uint64_t a : acc_) h = merge(h, a);
    } else {
        h = p5;   // the seed, 0, plus p5
    }
    h += total_;
    const unsigned char* p = pending_;
    std::size_t n = pending_size_;
    // At most 31 bytes remain; 15, for example, go as one group of 8, one of 4 and three single
    // bytes.
    for (; n >= 8; p += 8, n -= 8) h = rotl(h ^ round(0, read64(p)), 27) * p1 + p4;
    if (n >= 4) {
        h = rotl(h ^ (static_cast<std::uint64_t>(read32(p)) * p1), 23) * p2 + p3;
        p += 4;
        n -= 4;
    }
    for (; n > 0; ++p, --n) h = rotl(h ^ (*p * p5), 11) * p1;
    h ^= h >> 33;
    h *= p2;
    h ^= h >> 29;
    h *= p3;
    h ^= h >> 32;
    return h;
}

}  // namespace onefile

// XXH64 with seed 0, the hash whose low 32 bits a zstd frame carries as its content checksum.
// The onefile tool hashes the record stream as it writes the frame (part of it reaches the frame
// as raw blocks that the compressor never sees); the launcher with writer threads checks it on a
// thread of its own instead of on the decoding one. Standard includes only: the tool includes
// this header too.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

struct xxh64_state {
    std::uint64_t acc[4];
    std::uint64_t total;           // bytes hashed
    unsigned char pending[32];     // the start of a stripe not yet complete
    std::size_t pending_size;
};

namespace xxh64_detail {

inline constexpr std::uint64_t p1 = 0x9E3779B185EBCA87ull;
inline constexpr std::uint64_t p2 = 0xC2B2AE3D27D4EB4Full;
inline constexpr std::uint64_t p3 = 0x165667B19E3779F9ull;
inline constexpr std::uint64_t p4 = 0x85EBCA77C2B2AE63ull;
inline constexpr std::uint64_t p5 = 0x27D4EB2F165667C5ull;

inline std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

inline std::uint64_t read64(const unsigned char* p) {
    std::uint64_t v = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&v, p, sizeof v);
    } else {
        for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    }
    return v;
}

inline std::uint64_t read32(const unsigned char* p) {
    return std::uint64_t{p[0]} | (std::uint64_t{p[1]} << 8) | (std::uint64_t{p[2]} << 16) |
           (std::uint64_t{p[3]} << 24);
}

inline std::uint64_t round(std::uint64_t acc, std::uint64_t lane) { return rotl(acc + lane * p2, 31) * p1; }

// Whole stripes of 32 bytes, the four lanes kept in registers.
inline void stripes(std::uint64_t* acc, const unsigned char* p, std::size_t count) {
    std::uint64_t a0 = acc[0], a1 = acc[1], a2 = acc[2], a3 = acc[3];
    for (; count > 0; --count, p += 32) {
        a0 = round(a0, read64(p));
        a1 = round(a1, read64(p + 8));
        a2 = round(a2, read64(p + 16));
        a3 = round(a3, read64(p + 24));
    }
    acc[0] = a0;
    acc[1] = a1;
    acc[2] = a2;
    acc[3] = a3;
}

}  // namespace xxh64_detail

// Starts a hash of nothing.
inline void xxh64_reset(xxh64_state* s) {
    using namespace xxh64_detail;
    s->acc[0] = p1 + p2;
    s->acc[1] = p2;
    s->acc[2] = 0;
    s->acc[3] = 0 - p1;
    s->total = 0;
    s->pending_size = 0;
}

// Adds the next `size` bytes; the data may come in pieces of any size.
inline void xxh64_update(xxh64_state* s, const void* data, std::size_t size) {
    using namespace xxh64_detail;
    auto p = static_cast<const unsigned char*>(data);
    s->total += size;
    if (s->pending_size > 0) {
        std::size_t k = sizeof s->pending - s->pending_size;
        if (k > size) k = size;
        std::memcpy(s->pending + s->pending_size, p, k);
        s->pending_size += k;
        p += k;
        size -= k;
        if (s->pending_size < sizeof s->pending) return;
        stripes(s->acc, s->pending, 1);
        s->pending_size = 0;
    }
    stripes(s->acc, p, size / 32);
    p += size / 32 * 32;
    size %= 32;
    if (size > 0) std::memcpy(s->pending, p, size);
    s->pending_size = size;
}

// The hash of everything added so far; the state may go on.
inline std::uint64_t xxh64_digest(const xxh64_state* s) {
    using namespace xxh64_detail;
    std::uint64_t h;
    if (s->total >= 32) {
        h = rotl(s->acc[0], 1) + rotl(s->acc[1], 7) + rotl(s->acc[2], 12) + rotl(s->acc[3], 18);
        for (std::uint64_t a : s->acc) h = (h ^ round(0, a)) * p1 + p4;
    } else {
        h = p5;   // the seed, 0, plus p5
    }
    h += s->total;
    const unsigned char* p = s->pending;
    std::size_t n = s->pending_size;
    for (; n >= 8; p += 8, n -= 8) h = rotl(h ^ round(0, read64(p)), 27) * p1 + p4;
    if (n >= 4) {
        h = rotl(h ^ (read32(p) * p1), 23) * p2 + p3;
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

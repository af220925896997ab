// Little-endian fields of executable images: read with a check against the file's end, and
// written into a buffer; the few helpers that the writers and the reader share (pieces put in
// place, hexadecimal for messages, the checks before a product is written). For the files of
// tools/image only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tools/image/image.h"
#include "tools/onefile.h"

namespace onefile::image::detail {

// `value` rounded up to a multiple of `alignment` (which is not 0).
constexpr std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

constexpr bool is_power_of_two(std::uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

// A file's bytes, with the name that messages give it ('path', or a description).
class byte_reader {
public:
    byte_reader(std::string_view data, std::string name) : data_(data), name_(std::move(name)) {}

    std::string_view data() const { return data_; }
    std::uint64_t size() const { return data_.size(); }
    const std::string& name() const { return name_; }

    // Whether `length` bytes at `at` lie inside the file.
    bool holds(std::uint64_t at, std::uint64_t length) const {
        return at <= data_.size() && length <= data_.size() - at;
    }

    // The `length` bytes at `at`; throws onefile::error naming the file and `what` when they
    // do not lie inside it.
    std::string_view bytes(std::uint64_t at, std::uint64_t length, std::string_view what) const {
        if (!holds(at, length)) damaged(std::string("its ") + std::string(what) + " lies past the end of the file");
        return data_.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(length));
    }

    std::uint8_t u8(std::uint64_t at, std::string_view what) const { return load(at, 1, what); }
    std::uint16_t u16(std::uint64_t at, std::string_view what) const {
        return static_cast<std::uint16_t>(load(at, 2, what));
    }
    std::uint32_t u32(std::uint64_t at, std::string_view what) const {
        return static_cast<std::uint32_t>(load(at, 4, what));
    }
    std::uint64_t u64(std::uint64_t at, std::string_view what) const { return load(at, 8, what); }

    // Throws onefile::error: "<name> is damaged: <problem>".
    [[noreturn]] void damaged(const std::string& problem) const {
        throw error(name_ + " is damaged: " + problem);
    }

private:
    std::uint64_t load(std::uint64_t at, int length, std::string_view what) const {
        const std::string_view field = bytes(at, static_cast<std::uint64_t>(length), what);
        std::uint64_t value = 0;
        for (int i = length - 1; i >= 0; --i)
            value = (value << 8) | static_cast<unsigned char>(field[static_cast<std::size_t>(i)]);
        return value;
    }

    std::string_view data_;
    std::string name_;
};

// Writes `value` as `length` little-endian bytes at `at` of `out`, which holds them.
inline void put_le(std::string& out, std::uint64_t at, std::uint64_t value, int length) {
    for (int i = 0; i < length; ++i) out[static_cast<std::size_t>(at) + static_cast<std::size_t>(i)] =
        static_cast<char>((value >> (8 * i)) & 0xff);
}
inline void put_u16(std::string& out, std::uint64_t at, std::uint16_t value) { put_le(out, at, value, 2); }
inline void put_u32(std::string& out, std::uint64_t at, std::uint32_t value) { put_le(out, at, value, 4); }
inline void put_u64(std::string& out, std::uint64_t at, std::uint64_t value) { put_le(out, at, value, 8); }

// Appends `value` as `length` little-endian bytes.
inline void append_le(std::string& out, std::uint64_t value, int length) {
    for (int i = 0; i < length; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Puts `bytes` at `at` of `out`, which already holds that many bytes there.
inline void place(std::string& out, std::uint64_t at, std::string_view bytes) {
    if (at > out.size() || bytes.size() > out.size() - at) throw std::logic_error("image writer: a piece outside the file");
    out.replace(static_cast<std::size_t>(at), bytes.size(), bytes);
}

inline bool all_zero(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

// `value` as 0x followed by lower-case hexadecimal digits, for messages.
inline std::string hex(std::uint64_t value) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), digits[value & 15]);
        value >>= 4;
    } while (value != 0);
    return "0x" + out;
}

// What both writers check before writing a product: the block fits the launcher's configuration
// section, and the payload is the one the product was laid out for.
inline void check_product_parts(std::uint64_t config_size, std::uint64_t config_capacity, std::uint64_t payload_size,
                                std::uint64_t laid_out_size) {
    if (config_size > config_capacity)
        throw error("the configuration block of " + std::to_string(config_size) + " bytes does not fit the " +
                    std::to_string(config_capacity) + " bytes of the launcher's " + std::string(config_section_name) + " section");
    if (payload_size != laid_out_size)
        throw error("the payload has " + std::to_string(payload_size) + " bytes, not the " + std::to_string(laid_out_size) +
                    " the product was laid out for");
}

}  // namespace onefile::image::detail

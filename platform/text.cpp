#include "text.h"

#include "errors.h"

std::size_t text_length(const char16_t* text) {
    std::size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

bool text_equal(const char16_t* a, const char16_t* b) {
    for (;; ++a, ++b) {
        if (*a != *b) return false;
        if (*a == 0) return true;
    }
}

void text_copy(char16_t* dst, std::size_t capacity, const char16_t* src) {
    std::size_t n = text_length(src);
    if (n + 1 > capacity) abnormal_end();
    for (std::size_t i = 0; i <= n; ++i) dst[i] = src[i];
}

void text_append_n(char16_t* dst, std::size_t capacity, const char16_t* src, std::size_t n) {
    std::size_t at = text_length(dst);
    // With "abc" in dst and two units to add, 3 + 2 + 1 = 6 units are needed, terminator included.
    if (at + n + 1 > capacity) abnormal_end();
    for (std::size_t i = 0; i < n; ++i) dst[at + i] = src[i];
    dst[at + n] = 0;
}

void text_append(char16_t* dst, std::size_t capacity, const char16_t* src) {
    text_append_n(dst, capacity, src, text_length(src));
}

void text_append_unit(char16_t* dst, std::size_t capacity, char16_t unit) {
    text_append_n(dst, capacity, &unit, 1);
}

std::ptrdiff_t text_find_last(const char16_t* text, char16_t unit) {
    std::ptrdiff_t found = -1;
    for (std::ptrdiff_t i = 0; text[i] != 0; ++i)
        if (text[i] == unit) found = i;
    return found;
}

void widen_ascii(char16_t* dst, std::size_t capacity, const char* name) {
    // One byte gives one unit; only ASCII does that in every locale the launcher meets.
    std::size_t i = 0;
    for (; name[i] != 0; ++i) {
        auto byte = static_cast<unsigned char>(name[i]);
        if (byte >= 0x80 || i + 2 > capacity) abnormal_end();
        dst[i] = static_cast<char16_t>(byte);
    }
    // Matters only for an empty name and capacity 0; after a pass of the loop, room for the
    // terminator is already proved.
    if (i + 1 > capacity) abnormal_end();
    dst[i] = 0;
}

void format_number(char* out, std::size_t capacity, std::uint64_t value, unsigned base, std::size_t min_digits,
                   bool negative) {
    char digits[64];
    std::size_t n = 0;
    do {
        unsigned d = static_cast<unsigned>(value % base);
        digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
        value /= base;
    } while (value != 0 && n < sizeof digits);
    while (n < min_digits && n < sizeof digits) digits[n++] = '0';
    std::size_t length = n + (negative ? 1 : 0);
    if (length + 1 > capacity) abnormal_end();
    std::size_t k = 0;
    if (negative) out[k++] = '-';
    while (n > 0) out[k++] = digits[--n];
    out[k] = 0;
}

void format_signed(char* out, std::size_t capacity, std::int64_t value) {
    bool negative = value < 0;
    auto magnitude = negative ? ~static_cast<std::uint64_t>(value) + 1 : static_cast<std::uint64_t>(value);
    format_number(out, capacity, magnitude, 10, 1, negative);
}

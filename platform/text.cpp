/*
 * Measures, compares, copies, appends, searches and widens NUL-terminated UTF-16 texts in buffers
 * the caller owns. The appends all run through text_append_n, which finds the end by scanning, so
 * dst must already hold a terminated text. A text that does not fit ends the process through
 * abnormal_end; copy and append check this before writing the first unit, widen_ascii as it goes.
 */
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

// UTF-8 and UTF-16: the layer's texts are UTF-16 at the boundary and UTF-8 below it.
#include "posix.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace pal::os {
namespace {

// Bytes that form no valid UTF-8 travel as lone surrogates U+DC80..U+DCFF, one per byte, and
// become those bytes again on the way back: no text from the system is ever changed.
constexpr char32_t escaped_byte_base = 0xDC00;

bool is_escaped_byte(char32_t c) { return c >= escaped_byte_base + 0x80 && c <= escaped_byte_base + 0xFF; }

// One code point from UTF-16; an escaped byte comes back as itself, other lone surrogates give
// U+FFFD.
char32_t next_utf16(const char16_t*& s) {
    char32_t c = *s++;
    if (c >= 0xD800 && c <= 0xDBFF) {
        if (*s >= 0xDC00 && *s <= 0xDFFF) return 0x10000 + ((c - 0xD800) << 10) + (*s++ - 0xDC00);
        return 0xFFFD;
    }
    if (c >= 0xDC00 && c <= 0xDFFF) return is_escaped_byte(c) ? c : 0xFFFD;
    return c;
}

// One code point from UTF-8; every byte that starts no valid sequence is escaped on its own.
char32_t next_utf8(const unsigned char*& s) {
    unsigned char b = *s++;
    if (b < 0x80) return b;
    char32_t escaped = escaped_byte_base + b;
    int extra = b >= 0xF0 && b <= 0xF4 ? 3 : b >= 0xE0 ? (b < 0xF0 ? 2 : -1) : b >= 0xC2 ? 1 : -1;
    if (extra < 0) return escaped;
    char32_t c = b & (0x3F >> extra);
    for (int i = 0; i < extra; ++i) {
        if ((s[i] & 0xC0) != 0x80) return escaped;
        c = (c << 6) | (s[i] & 0x3F);
    }
    if ((extra == 2 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) ||
        (extra == 3 && (c < 0x10000 || c > 0x10FFFF)))
        return escaped;
    s += extra;
    return c;
}

}  // namespace

// A heap UTF-8 copy of a UTF-16 text; with `path`, '\' becomes '/'. Null (error 8) when the
// heap is exhausted.
char* to_utf8(const char16_t* text, bool path) {
    char* out = static_cast<char*>(std::malloc(text_length(text) * 3 + 1));
    if (!out) {
        set_error(error_not_enough_memory);
        return nullptr;
    }
    char* d = out;
    while (*text) {
        char32_t c = next_utf16(text);
        if (path && c == u'\\') c = u'/';
        if (is_escaped_byte(c)) {
            *d++ = static_cast<char>(c - escaped_byte_base);
        } else if (c < 0x80) {
            *d++ = static_cast<char>(c);
        } else if (c < 0x800) {
            *d++ = static_cast<char>(0xC0 | (c >> 6));
            *d++ = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *d++ = static_cast<char>(0xE0 | (c >> 12));
            *d++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *d++ = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            *d++ = static_cast<char>(0xF0 | (c >> 18));
            *d++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            *d++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *d++ = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    *d = 0;
    return out;
}

// A heap UTF-16 copy of a UTF-8 text, its length in *units; with `path`, '/' becomes '\'.
char16_t* to_utf16(const char* text, bool path, std::size_t* units) {
    std::size_t bytes = std::strlen(text);
    auto* out = static_cast<char16_t*>(std::malloc((bytes + 1) * sizeof(char16_t)));
    if (!out) {
        set_error(error_not_enough_memory);
        return nullptr;
    }
    auto* s = reinterpret_cast<const unsigned char*>(text);
    char16_t* d = out;
    while (*s) {
        char32_t c = next_utf8(s);
        if (path && c == U'/') c = U'\\';
        if (c >= 0x10000) {
            *d++ = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            *d++ = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            *d++ = static_cast<char16_t>(c);
        }
    }
    *d = 0;
    if (units) *units = static_cast<std::size_t>(d - out);
    return out;
}

// Windows size semantics: the text and its terminator into buffer and its length back, or,
// when they do not fit, the size needed (terminator included) with nothing written.
std::uint32_t give_text(const char16_t* text, std::size_t n, char16_t* buffer, std::uint32_t size) {
    if (!buffer || n + 1 > size) return n + 1 > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(n + 1);
    std::memcpy(buffer, text, n * sizeof(char16_t));
    buffer[n] = 0;
    return static_cast<std::uint32_t>(n);
}

// give_text for a UTF-8 path; 0 when the heap is exhausted.
std::uint32_t give_path(const char* path, char16_t* buffer, std::uint32_t size) {
    std::size_t n = 0;
    char16_t* wide = to_utf16(path, true, &n);
    if (!wide) return 0;
    std::uint32_t result = give_text(wide, n, buffer, size);
    std::free(wide);
    return result;
}

void application_path(char16_t* out, std::size_t capacity, const char16_t* path) {
    text_copy(out, capacity, path);
    for (char16_t* unit = out; *unit != 0; ++unit)
        if (*unit == u'\\') *unit = u'/';
}

}  // namespace pal::os

char16_t* pal_unix_to_utf16(const char* text) { return pal::os::to_utf16(text, false, nullptr); }

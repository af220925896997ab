// Path buffers: fixed-capacity arrays of UTF-16 code units holding one NUL-terminated text.
// A capacity always counts the terminator. Every copy and append checks that the text and its
// terminator fit; one that does not ends the process abnormally, never cut short.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t path_capacity = 4096;            // unpack directory, target paths, module file name
constexpr std::size_t exe_path_capacity = 4097;        // the two cached executable paths
constexpr std::size_t parent_image_capacity = 2048;    // the role test's parent image path
constexpr std::size_t command_line_capacity = 32768;   // the child command line
constexpr std::size_t env_value_capacity = 32768;      // one environment value

// Number of units before the terminator.
std::size_t text_length(const char16_t* text);

// Exact comparison, unit by unit, letter case included.
bool text_equal(const char16_t* a, const char16_t* b);

// dst = src; abnormal end when src and its terminator do not fit `capacity`.
void text_copy(char16_t* dst, std::size_t capacity, const char16_t* src);

// dst += src; abnormal end when the result and its terminator do not fit `capacity`.
void text_append(char16_t* dst, std::size_t capacity, const char16_t* src);

// dst += unit; abnormal end when it and the terminator do not fit `capacity`.
void text_append_unit(char16_t* dst, std::size_t capacity, char16_t unit);

// dst += the first n units of src.
void text_append_n(char16_t* dst, std::size_t capacity, const char16_t* src, std::size_t n);

// Position of the last `unit` in text, or -1.
std::ptrdiff_t text_find_last(const char16_t* text, char16_t unit);

// Widens an ASCII name one byte to one unit into dst (capacity units); abnormal end when a byte
// is not ASCII or the name does not fit.
void widen_ascii(char16_t* dst, std::size_t capacity, const char* name);

// Writes `value` in `base` (10 or 16, lower-case digits), at least `min_digits` of them (zeros
// in front), with a '-' in front when `negative`, and a terminator into `out`. The launcher's
// numbers need no printf: its formatting machinery would be most of a small launcher. Abnormal
// end when the text does not fit `capacity` bytes.
void format_number(char* out, std::size_t capacity, std::uint64_t value, unsigned base = 10,
                   std::size_t min_digits = 1, bool negative = false);

// The same for a signed value, in decimal.
void format_signed(char* out, std::size_t capacity, std::int64_t value);

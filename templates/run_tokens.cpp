// Run tokens: {TIME}, {TIME_US} and {RANDOM}. Each is created once per run, published in its
// variable before it is used, and taken from there by every later expansion and process.
#include <cstdio>
#include <cstring>

#include "../launcher/env.h"
#include "../launcher/state.h"
#include "../platform/pal.h"
#include "../platform/text.h"
#include "templates.h"

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The value of a base64url character, -1 for any other unit.
int base64url_value(char16_t unit) {
    for (int i = 0; i < 64; ++i)
        if (unit == static_cast<char16_t>(alphabet[i])) return i;
    return -1;
}

constexpr std::size_t token_capacity = 32;   // the longest token, "%lld", has at most 20 units

// The texts created in this process; each stays until the next creation of the same token.
char16_t created_time[token_capacity];
char16_t created_time_us[token_capacity];
char16_t created_random[token_capacity];

void widen_token(char16_t* out, const char* narrow) { widen_ascii(out, token_capacity, narrow); }

void make_time(char16_t* out) {
    auto t = static_cast<std::int64_t>(pal::get_system_time_as_file_time());
    char narrow[token_capacity];
    format_signed(narrow, sizeof narrow, t);   // as "%lld"
    widen_token(out, narrow);
}

void make_time_us(char16_t* out) {
    auto t = static_cast<std::int64_t>(pal::get_system_time_as_file_time());
    char narrow[token_capacity];
    // As "%06ld": the microseconds of the second, six digits (a clock before 1601 gives a '-').
    std::int64_t us = (t / 10) % 1000000;
    format_number(narrow, sizeof narrow, static_cast<std::uint64_t>(us < 0 ? -us : us), 10, us < 0 ? 5 : 6, us < 0);
    widen_token(out, narrow);
}

void make_random(char16_t* out) {
    std::int64_t counter = 0;
    pal::query_performance_counter(&counter);   // its success flag tells nothing useful here
    auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&counter));
    auto q = static_cast<std::uint64_t>(counter);
    std::uint32_t seed = pal::get_current_process_id() ^ static_cast<std::uint32_t>(q >> 32) ^
                         static_cast<std::uint32_t>(q) ^ static_cast<std::uint32_t>(address >> 32) ^
                         static_cast<std::uint32_t>(address);
    random_token_from_seed(seed, out);
}

// The published value of `variable` when it has the token's form, or a new text that is
// published first.
const char16_t* reuse_or_create(const char* variable, char16_t* created, void (*make)(char16_t*)) {
    const char16_t* published = get_env(variable);
    if (published != nullptr && run_token_well_formed(variable, published)) return published;
    make(created);
    set_env(variable, created);
    return created;
}

}  // namespace

const char16_t* time_token() { return reuse_or_create(env_start, created_time, make_time); }

const char16_t* time_us_token() {
    return reuse_or_create(env_time_us, created_time_us, make_time_us);
}

const char16_t* random_token() { return reuse_or_create(env_random, created_random, make_random); }

namespace {

// The digits and the largest value of a numeric run variable; false for another variable.
bool number_form(const char* variable, std::size_t* digits, std::uint64_t* largest) {
    if (std::strcmp(variable, env_parent) == 0) {
        *digits = 10;
        *largest = 0x7FFFFFFFu;   // the signed 32-bit id that the parent publishes
    } else if (std::strcmp(variable, env_start) == 0) {
        *digits = 19;
        *largest = 0x7FFFFFFFFFFFFFFFu;
    } else if (std::strcmp(variable, env_time_us) == 0) {
        *digits = 6;
        *largest = 999999;
    } else {
        return false;
    }
    return true;
}

}  // namespace

bool run_number(const char* variable, const char16_t* text, std::uint64_t* value) {
    std::size_t digits = 0;
    std::uint64_t largest = 0;
    if (text == nullptr || !number_form(variable, &digits, &largest)) return false;
    std::uint64_t number = 0;
    std::size_t n = 0;
    for (; text[n] != 0; ++n) {
        if (text[n] < u'0' || text[n] > u'9' || n == digits) return false;
        number = number * 10 + static_cast<std::uint64_t>(text[n] - u'0');   // 19 digits fit
    }
    if (n == 0 || number > largest) return false;
    *value = number;
    return true;
}

bool run_token_well_formed(const char* variable, const char16_t* text) {
    if (std::strcmp(variable, env_random) == 0) {
        std::size_t n = 0;
        int last = -1;
        for (; text[n] != 0; ++n) {
            last = base64url_value(text[n]);
            if (last < 0) return false;
        }
        return n == 11 && (last & 3) == 0;   // 64 bits: the last character's two low bits are zero
    }
    std::uint64_t value = 0;
    return run_number(variable, text, &value);
}

void random_token_from_seed(std::uint32_t seed, char16_t out[12]) {

    // xorshift32 (13, 17, 5); the low byte after each of eight rounds.
    std::uint32_t x = seed == 0 ? 1 : seed;
    std::uint8_t bytes[9] = {};   // the ninth stays zero: padding for the last group
    for (int i = 0; i < 8; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = static_cast<std::uint8_t>(x);
    }

    // base64url without padding: groups of three bytes, the last one of two (11 characters).
    std::size_t n = 0;
    for (std::size_t i = 0; i < 9; i += 3) {
        std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) |
                              bytes[i + 2];
        std::size_t chars = i + 3 <= 8 ? 4 : 3;
        for (std::size_t c = 0; c < chars; ++c)
            out[n++] = static_cast<char16_t>(alphabet[(group >> (18 - 6 * c)) & 0x3F]);
    }
    out[n] = 0;
}

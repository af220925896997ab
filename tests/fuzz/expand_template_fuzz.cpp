// Fuzz target: expand_template with arbitrary templates, capacities, folders, argv[0], clock,
// process id and ORBALT_ONEFILE_* variables, checked against a model of the expansion rules
// ({PROGRAM_DIR} is the folder of the fuzzer's own executable).
//
// Input: a 14-byte head, then text fields (fuzz::fields: split at 0x00, 0xFF escapes a unit):
//   byte 0       capacity: byte + 1, or 4096 for 250 and above
//   byte 1       bit 0: get_temp_path fails; bit 1: sh_get_folder_path fails; bit 2: no argv
//   bytes 2-5    the process id (u32 LE), bytes 6-13 the system time (u64 LE), through pal::values()
//   fields       template, temp folder, profile folder, local app-data folder, argv[0],
//                ORBALT_ONEFILE_PARENT, ORBALT_ONEFILE_START, ORBALT_ONEFILE_TIME_US,
//                ORBALT_ONEFILE_RANDOM (a missing variable field: the variable is absent)
//
// The output buffer is a heap block of exactly the capacity, so ASan sees any write past it.
// The result must be what the model says: true with the same text, false with the same text
// produced before the failing point, or an abnormal end, which is allowed only where the rules
// put one: a placeholder value that does not fit, no argv[0], a non-digit unit in
// ORBALT_ONEFILE_PARENT. The model takes the system's answers (temporary folder, known folders,
// variables) from the platform layer and the build texts from the build configuration.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "launcher/env.h"
#include "launcher/state.h"
#include "platform/pal_test.h"
#include "resources/build_config.h"
#include "templates/templates.h"

namespace {

using text = std::u16string;

enum class outcome { ok, fail, abort };

struct model_result {
    outcome how;
    text out;
};

const char* const variables[] = {env_parent, env_start, env_time_us, env_random, env_directory,
                                 env_original_argv0};

std::optional<text> read_env(const char* name) {
    char16_t* value = get_env(name);
    if (value == nullptr) return std::nullopt;
    text t(value);
    pal::heap_free(value);
    return t;
}

char16_t upper(char16_t u) { return u >= u'a' && u <= u'z' ? static_cast<char16_t>(u - 32) : u; }

bool same_name(const text& name, const char* table_name) {
    std::size_t n = std::strlen(table_name);
    if (name.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (upper(name[i]) != static_cast<unsigned char>(table_name[i])) return false;
    return true;
}

text ascii(const char* s) { return text(s, s + std::strlen(s)); }

void drop_backslashes(text& out) {
    while (!out.empty() && out.back() == u'\\') out.pop_back();
}

// What the system says, gathered before the expansion runs.
struct world {
    std::size_t capacity;
    bool temp_fails, folders_fail, no_argv;
    std::uint32_t pid;
    std::uint64_t clock;
    std::optional<text> temp;            // the full temporary folder text, when there is one
    std::optional<text> profile, appdata;
    text argv0;
    std::optional<text> module;          // the executable's path, when the system gives one whole
    std::optional<text> parent, start, time_us, random_before;
    std::optional<text> random_after;    // what the expansion published, if it made a token
};

struct model {
    const world& w;
    text out;
    bool random_used = false;

    // Appends a value under the capacity rule; false: it does not fit (an abnormal end).
    bool put(const text& value) {
        if (value.size() + 1 > w.capacity - out.size()) return false;
        out += value;
        return true;
    }

    // One placeholder; nullopt: resolved, else the outcome that ends the expansion.
    std::optional<outcome> resolve(const text& name) {
        std::size_t remaining = w.capacity - out.size();
        if (same_name(name, "TEMP")) {
            if (!w.temp_fails && w.temp && !w.temp->empty() && w.temp->size() + 1 <= remaining)
                out += *w.temp;
            drop_backslashes(out);
            return std::nullopt;
        }
        if (same_name(name, "PROGRAM_DIR")) {
            // The folder of the executable, whatever argv[0] says.
            if (!w.module || w.module->rfind(u'\\') == text::npos) return outcome::fail;
            if (!put(w.module->substr(0, w.module->rfind(u'\\')))) return outcome::abort;
            return std::nullopt;
        }
        bool base = same_name(name, "PROGRAM_BASE");
        if (same_name(name, "PROGRAM") || base) {
            if (w.no_argv) return outcome::abort;
            text v = w.argv0;
            if (v.size() + 1 > remaining) return outcome::abort;
            if (base && v.size() >= 4 && v[v.size() - 4] == u'.' && upper(v[v.size() - 3]) == u'E' &&
                upper(v[v.size() - 2]) == u'X' && upper(v[v.size() - 1]) == u'E')
                v.resize(v.size() - 4);
            out += v;
            return std::nullopt;
        }
        if (same_name(name, "PID")) {
            if (w.parent) {
                if (!put(*w.parent)) return outcome::abort;
                return std::nullopt;
            }
            char digits[32];
            std::snprintf(digits, sizeof digits, "%ld", static_cast<long>(static_cast<std::int32_t>(w.pid)));
            if (!put(ascii(digits))) return outcome::abort;
            return std::nullopt;
        }
        if (same_name(name, "HOME") || same_name(name, "CACHE_DIR")) {
            const auto& folder = same_name(name, "HOME") ? w.profile : w.appdata;
            if (w.folders_fail || !folder) return outcome::fail;
            if (!put(*folder)) return outcome::abort;
            drop_backslashes(out);
            return std::nullopt;
        }
        const char16_t* build_text = nullptr;
        if (same_name(name, "COMPANY")) build_text = onefile_company;
        if (same_name(name, "PRODUCT")) build_text = onefile_product;
        if (same_name(name, "VERSION") || same_name(name, "FILE_VERSION") ||
            same_name(name, "PRODUCT_VERSION"))
            build_text = onefile_version;
        if (build_text != nullptr) {
            if (!put(text(build_text))) return outcome::abort;
            return std::nullopt;
        }
        if (same_name(name, "RANDOM")) {
            random_used = true;
            text v = w.random_before ? *w.random_before : w.random_after.value_or(text(11, u'?'));
            if (!put(v)) return outcome::abort;
            return std::nullopt;
        }
        if (same_name(name, "TIME_US")) {
            text v;
            if (w.time_us) {
                v = *w.time_us;
            } else {
                char s[32];
                auto t = static_cast<std::int64_t>(w.clock);
                std::snprintf(s, sizeof s, "%06ld", static_cast<long>((t / 10) % 1000000));
                v = ascii(s);
            }
            if (!put(v)) return outcome::abort;
            return std::nullopt;
        }
        if (same_name(name, "TIME")) {
            text v;
            if (w.start) {
                v = *w.start;
            } else {
                char s[32];
                std::snprintf(s, sizeof s, "%lld", static_cast<long long>(static_cast<std::int64_t>(w.clock)));
                v = ascii(s);
            }
            if (!put(v)) return outcome::abort;
            return std::nullopt;
        }
        return outcome::fail;
    }

    outcome run(const text& templ) {
        bool open = false, too_long = false;
        text name;
        for (char16_t c : templ) {
            if (c == u'{') {
                open = true;
                name.clear();
                too_long = false;
            } else if (open && c == u'}') {
                open = false;
                if (too_long) return outcome::fail;
                if (auto end = resolve(name)) return *end;
            } else if (open) {
                if (name.size() < 1023) name.push_back(c); else too_long = true;
            } else {
                if (w.capacity - out.size() < 2) return outcome::fail;
                out.push_back(c);
            }
        }
        return outcome::ok;
    }
};

char16_t* argv_storage[2];
text argv0_storage;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 14) return 0;
    world w{};
    w.capacity = data[0] >= 250 ? 4096 : std::size_t{data[0]} + 1;
    w.temp_fails = data[1] & 1;
    w.folders_fail = data[1] & 2;
    w.no_argv = data[1] & 4;
    std::memcpy(&w.pid, data + 2, 4);
    std::memcpy(&w.clock, data + 6, 8);
    std::vector<text> f = fuzz::fields(data + 14, size - 14);
    auto field = [&](std::size_t i) -> const text* { return i < f.size() ? &f[i] : nullptr; };
    const text templ = f[0];
    const text temp_folder = field(1) ? *field(1) : text();
    const text profile_folder = field(2) ? *field(2) : text();
    const text appdata_folder = field(3) ? *field(3) : text();

    pal::reset_seam();
    pal::values().has_process_id = true;
    pal::values().process_id = w.pid;
    pal::values().has_system_time = true;
    pal::values().system_time = w.clock;
    pal::values().temp_path = temp_folder.c_str();
    pal::values().profile_folder = profile_folder.c_str();
    pal::values().local_appdata = appdata_folder.c_str();

    for (const char* v : variables) unset_env(v);
    for (std::size_t i = 0; i < 4; ++i)
        if (const text* value = field(5 + i)) set_env(variables[i], value->c_str());

    argv0_storage = field(4) ? *field(4) : text();
    argv_storage[0] = argv0_storage.data();
    argv_storage[1] = nullptr;
    launcher_argc = w.no_argv ? 0 : 1;
    launcher_argv = w.no_argv ? nullptr : argv_storage;

    // The system's answers, asked before any fault is armed.
    {
        std::vector<char16_t> buffer(65536);
        std::uint32_t n = pal::get_temp_path(static_cast<std::uint32_t>(buffer.size()), buffer.data());
        if (n > 0 && n < buffer.size()) w.temp = text(buffer.data(), n);
        char16_t folder[pal::max_path];
        if (pal::sh_get_folder_path(pal::csidl_profile, folder) == pal::s_ok) w.profile = text(folder);
        if (pal::sh_get_folder_path(pal::csidl_local_appdata, folder) == pal::s_ok) w.appdata = text(folder);
        std::uint32_t length = pal::get_module_file_name(buffer.data(), 4096);
        if (length > 0 && length < 4096) w.module = text(buffer.data(), length);
    }
    w.parent = read_env(env_parent);
    w.start = read_env(env_start);
    w.time_us = read_env(env_time_us);
    w.random_before = read_env(env_random);
    // A published token of another form counts as absent: digits for the times, the 11
    // characters of eight bytes in base64url for the random token.
    // The numbers: digits only, at most those of their type, not above its largest value (the
    // process id is read so too; one of another form counts as absent as well).
    auto number = [](const text& t, std::size_t most, std::uint64_t largest) {
        if (t.empty() || t.size() > most) return false;
        std::uint64_t value = 0;
        for (char16_t u : t) {
            if (u < u'0' || u > u'9') return false;
            value = value * 10 + (u - u'0');
        }
        return value <= largest;
    };
    auto digits = [&](const text& t) { return number(t, 19, 0x7FFFFFFFFFFFFFFFull); };
    auto eight_bytes = [](const text& t) {
        const std::u16string alphabet = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        if (t.size() != 11) return false;
        for (char16_t u : t)
            if (alphabet.find(u) == std::u16string::npos) return false;
        return alphabet.find(t[10]) % 4 == 0;
    };
    if (w.parent && !number(*w.parent, 10, 0x7FFFFFFF)) w.parent.reset();
    if (w.start && !digits(*w.start)) w.start.reset();
    if (w.time_us && !number(*w.time_us, 6, 999999)) w.time_us.reset();
    if (w.random_before && !eight_bytes(*w.random_before)) w.random_before.reset();
    w.argv0 = argv0_storage;

    if (w.temp_fails) pal::fail_op(pal::op::get_temp_path, 5);
    if (w.folders_fail) pal::fail_op(pal::op::sh_get_folder_path, 5);

    std::vector<char16_t> out(w.capacity, u'#');
    volatile bool result = false;
    outcome got;
    fuzz::arm();
    if (setjmp(fuzz::trap.jump) == 0) {
        result = expand_template(out.data(), templ.c_str(), w.capacity);
        fuzz::disarm();
        got = result ? outcome::ok : outcome::fail;
    } else {
        FUZZ_CHECK(fuzz::trap.how == fuzz::ending::abort);   // the expansion never exits
        got = outcome::abort;
    }
    pal::reset_seam();

    w.random_after = read_env(env_random);
    model m{w, {}};
    outcome expected = m.run(templ);
    FUZZ_CHECK(got == expected);
    if (got != outcome::abort) {
        std::size_t n = 0;
        while (n < w.capacity && out[n] != 0) ++n;
        FUZZ_CHECK(n < w.capacity);   // terminated within the buffer
        FUZZ_CHECK(text(out.data(), n) == m.out);
    }
    if (m.random_used && !w.random_before) {
        // A token was made: eleven base64url characters, published.
        FUZZ_CHECK(w.random_after && w.random_after->size() == 11);
        for (char16_t u : *w.random_after)
            FUZZ_CHECK((u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') ||
                       u == u'-' || u == u'_');
    }
    launcher_argv = nullptr;
    launcher_argc = 0;
    return 0;
}

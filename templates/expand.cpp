// Template expansion: one pass over the template, literal units copied under the capacity rule,
// "{NAME}" placeholders resolved by the placeholder table and written at the write position.
#include <cstdio>
#include <cstdlib>

#include "../launcher/env.h"
#include "../launcher/state.h"
#include "../platform/errors.h"
#include "../platform/pal.h"
#include "../platform/text.h"
#include "../resources/build_config.h"
#include "placeholders.h"
#include "templates.h"

namespace {

constexpr std::size_t name_capacity = 1024;   // 1023 units of name and the terminator

enum class placeholder : std::uint8_t {
    temp, program, program_base, program_dir, pid, home, cache_dir, company, product, version,
    file_version, product_version, random, time_us, time, unpack_dir, unknown
};

// One value a name of placeholder_names, in that list's order.
static_assert(static_cast<std::size_t>(placeholder::unknown) == placeholder_count);

char16_t ascii_upper(char16_t unit) {
    return (unit >= u'a' && unit <= u'z') ? static_cast<char16_t>(unit - u'a' + u'A') : unit;
}

// The whole name equals `upper` (an upper-case ASCII text), ignoring ASCII case.
bool name_matches(const char16_t* name, const char* upper) {
    for (;; ++name, ++upper) {
        if (ascii_upper(*name) != static_cast<unsigned char>(*upper)) return false;
        if (*name == 0) return true;
    }
}

placeholder find_placeholder(const char16_t* name) {
    for (std::size_t i = 0; i < placeholder_count; ++i)
        if (name_matches(name, placeholder_names[i])) return static_cast<placeholder>(i);
    return placeholder::unknown;
}

// Removes every backslash at the end of the whole output; the units go back to the capacity.
void drop_trailing_backslashes(char16_t* out) {
    std::size_t end = text_length(out);
    while (end > 0 && out[end - 1] == u'\\') out[--end] = 0;
}

// {TEMP}: the system writes the folder in place at `at`, with `remaining` units of room. A call
// that fails or needs more room inserts nothing, whatever it left behind in the buffer.
void insert_temp_path(char16_t* at, std::size_t remaining) {
    at[0] = 0;
    std::uint32_t room = static_cast<std::uint32_t>(remaining);
    std::uint32_t n = pal::get_temp_path(room, at);
    if (n == 0 || n >= room) {
        at[0] = 0;
        return;
    }
    // A folder must end within the room it was given; otherwise take nothing.
    for (std::size_t i = 0; i < remaining; ++i)
        if (at[i] == 0) return;
    at[0] = 0;
}

// {PROGRAM_DIR}: the folder of the launcher's own executable as the system names it, up to the
// last separator of its path (the layer's '\' on every system). Argument 0 is no guide to it:
// started through PATH it is a bare name, it may name a link in another folder, and the child,
// whose argument 0 is the executable's path, must arrive at its parent's directory. False when
// the system gives no path with a folder; a folder that does not fit ends the process.
bool insert_program_dir(char16_t* out, std::size_t capacity) {
    static char16_t executable[path_capacity];
    std::uint32_t n = pal::get_module_file_name(executable, path_capacity);
    // 0 is a failure; path_capacity means the path was cut short and names another file.
    if (n == 0 || n >= path_capacity) return false;
    std::ptrdiff_t separator = text_find_last(executable, u'\\');
    if (separator < 0) return false;
    executable[separator] = 0;
    text_append(out, capacity, executable);
    return true;
}

char16_t* program_argument() {
    if (launcher_argv == nullptr || launcher_argv[0] == nullptr) abnormal_end();
    return launcher_argv[0];
}

// {PID}: the parent's published id, when it has the form of one, or the own process id. The role
// test reads the variable by the same rule, so a value it refused never reaches a path.
void insert_pid(char16_t* out, std::size_t capacity) {
    if (const char16_t* parent = get_env(env_parent); parent != nullptr && run_token_well_formed(env_parent, parent)) {
        text_append(out, capacity, parent);
        return;
    }
    char digits[32];
    format_signed(digits, sizeof digits, static_cast<std::int32_t>(pal::get_current_process_id()));
    append_ascii(out, digits, capacity);
}

// Resolves one placeholder name at the end of `out`. False for an unknown name or a failed
// folder lookup; a value that does not fit ends the process.
bool resolve(char16_t* out, std::size_t capacity, const char16_t* name) {
    std::size_t at = text_length(out);
    char16_t* inserted = out + at;
    std::size_t remaining = capacity - at;

    switch (find_placeholder(name)) {
        case placeholder::temp:
            insert_temp_path(inserted, remaining);
            drop_trailing_backslashes(out);
            return true;
        case placeholder::program:
            text_append(out, capacity, program_argument());
            return true;
        case placeholder::program_base: {
            if (!expand_template(inserted, program_template, remaining)) return false;
            std::size_t n = text_length(inserted);
            if (n >= 4 && inserted[n - 4] == u'.' && ascii_upper(inserted[n - 3]) == u'E' &&
                ascii_upper(inserted[n - 2]) == u'X' && ascii_upper(inserted[n - 1]) == u'E')
                inserted[n - 4] = 0;
            return true;
        }
        case placeholder::program_dir:
            return insert_program_dir(out, capacity);
        case placeholder::pid:
            insert_pid(out, capacity);
            return true;
        case placeholder::home:
            if (!append_known_folder(out, pal::csidl_profile, capacity)) return false;
            drop_trailing_backslashes(out);
            return true;
        case placeholder::cache_dir:
            if (!append_known_folder(out, pal::csidl_local_appdata, capacity)) return false;
            drop_trailing_backslashes(out);
            return true;
        case placeholder::company:
            text_append(out, capacity, onefile_company);
            return true;
        case placeholder::product:
            text_append(out, capacity, onefile_product);
            return true;
        case placeholder::version:
        case placeholder::file_version:
        case placeholder::product_version:
            text_append(out, capacity, onefile_version);
            return true;
        case placeholder::random:
            text_append(out, capacity, random_token());
            return true;
        case placeholder::time_us:
            text_append(out, capacity, time_us_token());
            return true;
        case placeholder::time:
            text_append(out, capacity, time_token());
            return true;
        case placeholder::unpack_dir:
            // Known once the unpack template is expanded (the expansion of that template, which
            // writes into unpack_directory itself or the cache's base, finds it empty).
            if (unpack_directory[0] == 0 || out == unpack_directory) return false;
            text_append(out, capacity, unpack_directory);
            return true;
        case placeholder::unknown:
            break;
    }
    return false;
}

}  // namespace

bool expand_template(char16_t* out, const char16_t* template_text, std::size_t capacity) {
    out[0] = 0;
    std::size_t written = 0;   // the write position; the remaining capacity is capacity - written

    char16_t name[name_capacity];
    std::size_t name_length = 0;
    bool name_too_long = false;
    bool open = false;

    for (const char16_t* unit = template_text;; ++unit) {
        char16_t c = *unit;
        if (c == 0) return true;   // an open placeholder is dropped with its name
        if (c == u'{') {
            open = true;
            name_length = 0;
            name_too_long = false;
            continue;
        }
        if (open && c == u'}') {
            open = false;
            name[name_length] = 0;
            // A name that overran its buffer is no name of the table.
            if (name_too_long || !resolve(out, capacity, name)) return false;
            written = text_length(out);
            continue;
        }
        if (open) {
            if (name_length + 1 < name_capacity)
                name[name_length++] = c;
            else
                name_too_long = true;
            continue;
        }
        // A literal unit, a "}" outside any placeholder included.
        if (capacity - written < 2) return false;
        out[written++] = c;
        out[written] = 0;
    }
}

bool append_known_folder(char16_t* buffer, std::int32_t folder, std::size_t capacity) {
    char16_t path[pal::max_path];
    path[0] = 0;
    if (pal::sh_get_folder_path(folder, path) != pal::s_ok) return false;
    // The folder must end within its buffer; one that does not is no usable answer.
    std::size_t n = 0;
    while (n < pal::max_path && path[n] != 0) ++n;
    if (n == pal::max_path) return false;
    text_append(buffer, capacity, path);
    return true;
}

void append_ascii(char16_t* buffer, const char* text, std::size_t capacity) {
    std::mbtowc(nullptr, nullptr, 0);
    for (const char* byte = text; *byte != 0; ++byte) {
        wchar_t wide = 0;
        // One byte must give one character, and that character one unit.
        if (std::mbtowc(&wide, byte, 1) != 1 || (static_cast<std::uint32_t>(wide) >> 16) != 0)
            abnormal_end();
        text_append_unit(buffer, capacity, static_cast<char16_t>(wide));
    }
}

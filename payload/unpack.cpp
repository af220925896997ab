// Unpacking to disk: every record of the stream becomes a file below the unpack directory;
// missing directories are created on the way, remembered in the known-directory list.
#include "../launcher/state.h"
#include "../platform/errors.h"
#include "../platform/pal.h"
#include "../templates/templates.h"
#include "../resources/build_config.h"
#include "payload.h"

namespace {

char16_t name_buffer[name_capacity];
char16_t target_path[path_capacity];
unsigned char chunk_buffer[chunk_size];

// Directories known to exist, each a heap copy; the first is the profile folder.
char16_t* known_directories[known_directory_limit];
std::size_t known_lengths[known_directory_limit];   // in units: names of another length need no comparing
int known_count = 0;
int last_known = 0;   // the one found or added last: records come grouped by folder, so it is asked first
char16_t home_buffer[path_capacity];

// Reads one record name, unit by unit, up to and including its terminator. A name that does
// not end within the buffer means the stream is damaged.
void read_name() {
    for (std::size_t i = 0;; ++i) {
        unsigned char bytes[2];
        read_payload(bytes, 2);
        auto unit = static_cast<char16_t>(bytes[0] | (bytes[1] << 8));
        if (unit != 0 && i + 1 == name_capacity) fail_damaged_payload();
        name_buffer[i] = unit;
        if (unit == 0) return;
    }
}

std::uint64_t read_size() {
    unsigned char bytes[8];
    read_payload(bytes, 8);
    return load_u64(bytes);
}

// Adds a heap copy of `path` to the list; a copy the heap cannot supply is simply not kept.
void remember_directory(const char16_t* path) {
    std::size_t units = text_length(path) + 1;
    auto* copy = static_cast<char16_t*>(pal::heap_alloc(units * sizeof(char16_t)));
    if (copy == nullptr) return;
    text_copy(copy, units, path);
    last_known = known_count;
    known_lengths[known_count] = units - 1;
    known_directories[known_count++] = copy;
}

bool is_known_as(int index, const char16_t* path, std::size_t length) {
    return known_lengths[index] == length && text_equal(known_directories[index], path);
}

// Set by create_directory_cached when a directory was already there, though not in the list:
// it may be a file, or a directory of another letter case (make_record_directories checks).
bool found_unlisted = false;

// Whether the entry at `path` is a directory whose stored name is exactly its last component.
bool directory_named(const char16_t* path) {
    std::uint32_t attributes = pal::get_file_attributes(path);
    if (attributes == pal::invalid_file_attributes || (attributes & pal::file_attribute_directory) == 0) return false;
    if (!pal::windows_file_names) return true;   // names are compared as they are
    char16_t stored[name_capacity];
    pal::handle search = pal::find_first_file(path, stored, name_capacity);
    if (search == pal::invalid_handle()) return false;
    pal::find_close(search);
    return text_equal(stored, path + text_find_last(path, u'\\') + 1);
}

void write_record(std::uint64_t size, bool executable) {
    if (!make_record_directories(target_path)) fail_damaged_payload();
    bool collides = false;
    pal::handle file = create_target_file(target_path, &collides);
    if (collides) fail_damaged_payload();
    if (file == pal::invalid_handle()) fail_run_with_path(msg_open_for_writing, target_path);
    open_target_file = file;
    if (executable && !pal::set_file_executable(file)) fail_run_with_code(msg_unpack_file, pal::get_last_error());
    while (size > 0) {
        std::uint32_t k = size < chunk_size ? static_cast<std::uint32_t>(size) : chunk_size;
        read_payload(chunk_buffer, k);
        std::uint32_t written = 0;
        if (!pal::write_file(file, chunk_buffer, k, &written))
            fail_run_with_code(msg_unpack_file, pal::get_last_error());
        size -= k;
        if (!progress_step()) cancel_run();
    }
    open_target_file = nullptr;
    pal::close_handle(file);
}

}  // namespace

void unpack_payload(role which) {
    if (which == role::parent) {
        begin_progress();
        create_unpack_directory();
    }
    unpacking_started = true;
    for (;;) {
        stop_after_console_event();
        if (!progress_step()) cancel_run();
        read_name();
        if (name_buffer[0] == 0) break;
        if (!record_name_is_safe(name_buffer) || !record_path_fits(name_buffer)) fail_damaged_payload();

        text_copy(target_path, path_capacity, unpack_directory);
        text_append_unit(target_path, path_capacity, u'\\');
        text_append(target_path, path_capacity, name_buffer);
        if (entry_dll_path[0] == 0) {
            if (!is_configured_entry(name_buffer)) fail_damaged_payload();
            text_copy(entry_dll_path, path_capacity, target_path);
            if (which == role::child) return;
            note_run_entry(name_buffer);
        }
        // A blob of kind "M" says which files were programs; an attribute it does not know is damage.
        unsigned char attributes = 0;
        if (payload_has_attributes()) {
            read_payload(&attributes, 1);
            if ((attributes & ~record_executable) != 0) fail_damaged_payload();
        }
        write_record(read_size(), (attributes & record_executable) != 0);
    }
    // Nothing runs from a damaged payload: the frame is checked to its end first.
    finish_payload();
    close_payload();
    end_progress();
}

void create_unpack_directory() {
    name_run_token();
    ensure_parent_directories(unpack_directory);
    // Nothing is made below a folder that someone else could rename or replace meanwhile.
    check_unpack_folder_trusted();
    if (!pal::create_unpack_directory(unpack_directory))
        fail_with_path(pal::get_last_error() == pal::error_already_exists ? msg_unpack_exists : msg_unpack_create,
                       unpack_directory);
    unpack_directory_created = true;
    hold_run_token();
    if (known_count < known_directory_limit) remember_directory(unpack_directory);
}

namespace {

char16_t ascii_upper(char16_t unit) { return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - 32) : unit; }

// Whether the `n` units at `name` name a Windows device in every folder: CON, PRN, AUX, NUL,
// CONIN$, CONOUT$, COM1-9, LPT1-9 (also with the superscript digits), before the first dot,
// blanks before it not counted.
bool is_device_name(const char16_t* name, std::size_t n) {
    std::size_t base = 0;
    while (base < n && name[base] != u'.') ++base;
    while (base > 0 && name[base - 1] == u' ') --base;
    static const char* const plain[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* device : plain) {
        std::size_t k = 0;
        while (device[k] != 0 && k < base && ascii_upper(name[k]) == static_cast<char16_t>(device[k])) ++k;
        if (device[k] == 0 && k == base) return true;
    }
    if (base != 4) return false;
    bool com = ascii_upper(name[0]) == u'C' && ascii_upper(name[1]) == u'O' && ascii_upper(name[2]) == u'M';
    bool lpt = ascii_upper(name[0]) == u'L' && ascii_upper(name[1]) == u'P' && ascii_upper(name[2]) == u'T';
    char16_t digit = name[3];
    return (com || lpt) && ((digit >= u'1' && digit <= u'9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3);
}

// Whether one component (`n` units, already free of separators, ':' and bad surrogates) is a
// name this system can hold, at most `bytes` long in its own form.
bool component_fits_system(const char16_t* name, std::size_t n, std::size_t bytes) {
    if (bytes > pal::file_name_limit) return false;
    if (!pal::windows_file_names) return true;
    for (std::size_t i = 0; i < n; ++i) {
        char16_t unit = name[i];
        if (unit < 0x20 || unit == 0x7F) return false;
        switch (unit) {
            case u'<': case u'>': case u'"': case u'|': case u'?': case u'*': return false;
            default: break;
        }
    }
    return name[n - 1] != u'.' && name[n - 1] != u' ' && !is_device_name(name, n);
}

}  // namespace

bool record_name_is_safe(const char16_t* name) {
    std::size_t component = 0;   // units of the current component so far
    std::size_t bytes = 0;       // its length in the system's own form (UTF-8 on POSIX)
    bool dots_only = true;
    for (std::size_t i = 0;; ++i) {
        char16_t unit = name[i];
        if (unit == 0 || unit == u'\\') {
            if (component == 0 || (dots_only && component <= 2)) return false;
            if (!component_fits_system(name + i - component, component, pal::windows_file_names ? component : bytes))
                return false;
            if (unit == 0) return true;
            component = 0;
            bytes = 0;
            dots_only = true;
            continue;
        }
        if (unit == u':' || unit == u'/') return false;
        if (pal::names_must_be_valid_unicode && unit >= 0xD800 && unit <= 0xDFFF) {
            bool paired = unit <= 0xDBFF && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF;
            if (!paired) return false;
            ++i;
            ++component;
            bytes += 2;   // four bytes for the pair in all
        }
        if (unit != u'.') dots_only = false;
        ++component;
        bytes += unit < 0x80 ? 1 : unit < 0x800 ? 2 : unit >= 0xD800 && unit <= 0xDFFF ? 2 : 3;
    }
}

void name_entry_dll(const char16_t* name) {
    if (!record_name_is_safe(name) || !record_path_fits(name)) fail_damaged_payload();
    text_copy(entry_dll_path, path_capacity, unpack_directory);
    text_append_unit(entry_dll_path, path_capacity, u'\\');
    text_append(entry_dll_path, path_capacity, name);
}

bool is_configured_entry(const char16_t* name) {
    return onefile_entry_name == nullptr || text_equal(name, onefile_entry_name);
}

bool record_path_fits(const char16_t* name) {
    return text_length(unpack_directory) + 1 + text_length(name) + 1 <= path_capacity;
}

bool make_record_directories(const char16_t* target) {
    found_unlisted = false;
    ensure_parent_directories(target);
    if (!found_unlisted) return true;
    // A directory was found rather than made: each one below the unpack directory must be one,
    // by exactly its name.
    static char16_t folder[path_capacity];
    std::size_t root = text_length(unpack_directory);
    text_copy(folder, path_capacity, target);
    for (std::size_t i = root + 1; folder[i] != 0; ++i) {
        if (folder[i] != u'\\') continue;
        folder[i] = 0;
        bool named = directory_named(folder);
        folder[i] = u'\\';
        if (!named) return false;
    }
    return true;
}

void fail_damaged_payload() {
    // What this run wrote goes, its token with it; a tree that stays keeps its token.
    fail_run(msg_decode);
}

pal::handle create_target_file(const char16_t* path, bool* collides) {
    pal::handle file = pal::create_file(path, pal::generic_write, pal::file_share_write,
                                        pal::create_new, pal::file_flag_open_reparse_point);
    if (file != pal::invalid_handle()) return file;
    std::uint32_t error = pal::get_last_error();
    // Something stands there: an earlier record's file of the same name is replaced; a directory,
    // or a file of another letter case, is a second record that cannot be written.
    std::uint32_t attributes = pal::get_file_attributes(path);
    if (attributes != pal::invalid_file_attributes) {
        bool other = (attributes & pal::file_attribute_directory) != 0;
        if (!other && pal::windows_file_names) {
            char16_t stored[name_capacity];   // writer threads call this too
            pal::handle search = pal::find_first_file(path, stored, name_capacity);
            other = search == pal::invalid_handle() || !text_equal(stored, path + text_find_last(path, u'\\') + 1);
            if (search != pal::invalid_handle()) pal::find_close(search);
        }
        if (other) {
            if (collides != nullptr) *collides = true;
            return pal::invalid_handle();
        }
    }
    if (error == pal::error_file_exists && pal::delete_file(path))
        file = pal::create_file(path, pal::generic_write, pal::file_share_write, pal::create_new,
                                pal::file_flag_open_reparse_point);
    return file;
}

bool ensure_parent_directories(const char16_t* path) {
    char16_t directory[path_capacity];
    text_copy(directory, path_capacity, path);
    std::ptrdiff_t at = text_find_last(directory, u'\\');
    if (at < 1) return true;
    directory[at] = 0;
    if (create_directory_cached(directory)) return true;
    ensure_parent_directories(directory);
    return create_directory_cached(directory);
}

bool create_directory_cached(const char16_t* path) {
    if (known_count == 0) {
        if (!expand_template(home_buffer, home_template, path_capacity))
            fail_expansion(home_template);
        remember_directory(home_buffer);
    }
    std::size_t length = text_length(path);
    if (last_known < known_count && is_known_as(last_known, path, length)) return true;
    for (int i = 0; i < known_count; ++i)
        if (is_known_as(i, path, length)) {
            last_known = i;
            return true;
        }

    // A drive ("C:") exists or cannot be made; it is neither created nor remembered.
    if (path[0] != 0 && path[1] == u':' && path[2] == 0) return true;

    if (!pal::create_directory(path)) {
        if (pal::get_last_error() != pal::error_already_exists) return false;
        found_unlisted = true;
    }
    if (known_count < known_directory_limit) remember_directory(path);
    return true;
}

int known_directory_count() { return known_count; }

const char16_t* known_directory(int index) {
    return index >= 0 && index < known_count ? known_directories[index] : nullptr;
}

void forget_known_directories() {
    for (int i = 0; i < known_count; ++i) pal::heap_free(known_directories[i]);
    known_count = 0;
    last_known = 0;
    unpack_directory_created = false;
}

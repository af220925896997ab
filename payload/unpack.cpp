// Unpacking to disk: every record of the stream becomes a file below the unpack directory;
// missing directories are created on the way, remembered in the known-directory list.
#include "../launcher/state.h"
#include "../platform/errors.h"
#include "../platform/pal.h"
#include "../templates/templates.h"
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

void write_record(std::uint64_t size) {
    ensure_parent_directories(target_path);
    pal::handle file = create_target_file(target_path);
    if (file == pal::invalid_handle()) fail_run_with_path(msg_open_for_writing, target_path);
    open_target_file = file;
    while (size > 0) {
        std::uint32_t k = size < chunk_size ? static_cast<std::uint32_t>(size) : chunk_size;
        read_payload(chunk_buffer, k);
        std::uint32_t written = 0;
        if (!pal::write_file(file, chunk_buffer, k, &written))
            fail_run_with_code(msg_unpack_file, pal::get_last_error());
        size -= k;
    }
    open_target_file = nullptr;
    pal::close_handle(file);
}

}  // namespace

void unpack_payload(role which) {
    if (which == role::parent) create_unpack_directory();
    unpacking_started = true;
    for (;;) {
        stop_after_console_event();
        read_name();
        if (name_buffer[0] == 0) break;
        if (!record_name_is_safe(name_buffer)) fail_damaged_payload();

        text_copy(target_path, path_capacity, unpack_directory);
        text_append_unit(target_path, path_capacity, u'\\');
        text_append(target_path, path_capacity, name_buffer);
        if (entry_dll_path[0] == 0) {
            text_copy(entry_dll_path, path_capacity, target_path);
            if (which == role::child) return;
        }
        write_record(read_size());
    }
    // Nothing runs from a damaged payload: the frame is checked to its end first.
    finish_payload();
    close_payload();
}

void create_unpack_directory() {
    name_run_token();
    ensure_parent_directories(unpack_directory);
    if (!pal::create_unpack_directory(unpack_directory))
        fail_with_path(pal::get_last_error() == pal::error_already_exists ? msg_unpack_exists : msg_unpack_create,
                       unpack_directory);
    unpack_directory_created = true;
    hold_run_token();
    if (known_count < known_directory_limit) remember_directory(unpack_directory);
}

bool record_name_is_safe(const char16_t* name) {
    std::size_t component = 0;   // units of the current component so far
    bool dots_only = true;
    for (std::size_t i = 0;; ++i) {
        char16_t unit = name[i];
        if (unit == 0 || unit == u'\\') {
            if (component == 0 || (dots_only && component <= 2)) return false;
            if (unit == 0) return true;
            component = 0;
            dots_only = true;
            continue;
        }
        if (unit == u':' || unit == u'/') return false;
        if (pal::names_must_be_valid_unicode && unit >= 0xD800 && unit <= 0xDFFF) {
            bool paired = unit <= 0xDBFF && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF;
            if (!paired) return false;
            ++i;
            ++component;
        }
        if (unit != u'.') dots_only = false;
        ++component;
    }
}

void fail_damaged_payload() {
    // What this run wrote goes, its token with it; a tree that stays keeps its token.
    fail_run(msg_decode);
}

pal::handle create_target_file(const char16_t* path) {
    pal::handle file = pal::create_file(path, pal::generic_write, pal::file_share_write,
                                        pal::create_new, pal::file_flag_open_reparse_point);
    if (file == pal::invalid_handle() && pal::get_last_error() == pal::error_file_exists &&
        pal::delete_file(path))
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

    if (!pal::create_directory(path) && pal::get_last_error() != pal::error_already_exists) return false;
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

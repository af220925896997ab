// The executable's own path in plain and resolved form, and the rules that bring a path into
// the resolved form.
#include "exe_path.h"

#include "errors.h"
#include "pal.h"
#include "text.h"

namespace {

// An empty string marks a path not computed yet, which holds at start because static storage is
// zeroed.
char16_t plain_exe_path[exe_path_capacity];
char16_t resolved_exe_path[exe_path_capacity];

constexpr char16_t long_prefix[] = u"\\\\?\\";        // \\?\  (4 units)
constexpr char16_t unc_prefix[] = u"\\\\?\\UNC\\";    // \\?\UNC\  (8 units)

bool starts_with(const char16_t* text, const char16_t* prefix) {
    // A text shorter than the prefix differs at its terminator, so the loop stops before reading
    // past it.
    for (; *prefix != 0; ++text, ++prefix)
        if (*text != *prefix) return false;
    return true;
}

// Moves the text from `from` units on to the start of the buffer.
void drop_units(char16_t* path, std::size_t from) {
    std::size_t i = 0;
    // Copying forwards suits this overlapping move to lower addresses and takes the terminator
    // along; `from` must not exceed the text length.
    do {
        path[i] = path[i + from];
    } while (path[i++] != 0);
}

}  // namespace

const char16_t* get_exe_path(bool resolved) {
    char16_t* path = resolved ? resolved_exe_path : plain_exe_path;
    if (path[0] != 0) return path;
    pal::get_module_file_name(path, exe_path_capacity);
    if (resolved) {
        resolve_final_path(path, exe_path_capacity, true);
        shorten_directory_part(path, exe_path_capacity);
    }
    return path;
}

void apply_prefix_rules(char16_t* path) {
    // Testing path[4] first keeps the read of path[5] inside a text that is just the prefix. A UNC
    // path has 'N' at index 5 and so is left to the next rule.
    if (starts_with(path, long_prefix) && path[4] != 0 && path[5] == u':') drop_units(path, 4);
    if (starts_with(path, unc_prefix)) {
        // "\\?\UNC\server\share" -> "\\server\share": keep two backslashes, drop six units.
        drop_units(path, 6);
        path[0] = u'\\';
        path[1] = u'\\';
    }
}

void resolve_final_path(char16_t* path, std::size_t capacity, bool resolve) {
    if (!resolve) return;
    // Access 0 with full sharing is enough to ask for the name and does not clash with others who
    // have the file open.
    pal::handle file = pal::create_file(path, 0, pal::file_share_read | pal::file_share_write | pal::file_share_delete,
                                        pal::open_existing, pal::file_attribute_normal);
    if (file == pal::invalid_handle()) return;
    auto final_path = reinterpret_cast<pal::final_path_function>(
        pal::get_proc_address(pal::get_module_handle_a("Kernel32.dll"), "GetFinalPathNameByHandleW"));
    std::uint32_t n = 0;
    if (final_path != nullptr) n = final_path(file, path, static_cast<std::uint32_t>(capacity), 0);
    pal::close_handle(file);
    // A result of at least `capacity` is the size needed, not a length written.
    if (n >= capacity) abnormal_end();
    apply_prefix_rules(path);
}

void shorten_directory_part(char16_t* path, std::size_t capacity) {
    char16_t* last_component = nullptr;
    std::ptrdiff_t cut = text_find_last(path, u'\\');
    // "C:\Program Files\app.exe" is cut at 16: "app.exe" is saved in 8 units and path becomes
    // "C:\Program Files". The name is put back at the end, also when no short form was found.
    if (cut >= 0) {
        std::size_t rest = text_length(path + cut + 1);
        last_component = static_cast<char16_t*>(pal::heap_alloc((rest + 1) * sizeof(char16_t)));
        if (last_component == nullptr) abnormal_end();
        text_copy(last_component, rest + 1, path + cut + 1);
        path[cut] = 0;
    }
    std::uint32_t needed = pal::get_short_path_name(path, nullptr, 0);
    if (needed != 0) {
        auto* short_form = static_cast<char16_t*>(pal::heap_alloc((needed + 1) * sizeof(char16_t)));
        if (short_form == nullptr) abnormal_end();
        std::uint32_t n = pal::get_short_path_name(path, short_form, needed);
        // More than `needed` means the short form grew between the two calls and was not written.
        if (n > needed) abnormal_end();
        if (n != 0) text_copy(path, capacity, short_form);
        pal::heap_free(short_form);
    }
    if (last_component != nullptr) {
        text_append_unit(path, capacity, u'\\');
        text_append(path, capacity, last_component);
        pal::heap_free(last_component);
    }
}

void make_full_path(char16_t* path, std::size_t capacity) {
    static char16_t full[path_capacity];
    // `capacity` is passed as the size of `full`, so it must not exceed path_capacity.
    std::uint32_t n = pal::get_full_path_name(path, static_cast<std::uint32_t>(capacity), full);
    if (n == 0 || n >= capacity) abnormal_end();
    text_copy(path, capacity, full);
}

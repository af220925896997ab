// The cache's trees: naming, the marker, the checks of a warm start, the commit of a cold start
// and the removal of what dead starts left.
#include <cstdio>

#include "../launcher/state.h"
#include "../payload/payload.h"
#include "../platform/errors.h"
#include "../platform/pal.h"
#include "../resources/build_config.h"
#include "../templates/templates.h"
#include "cache.h"

char16_t cache_base[path_capacity];
char16_t cache_tree[path_capacity];

namespace {

constexpr std::size_t marker_capacity = 2048;   // units of the marker text

char16_t marker_text[marker_capacity];
char16_t marker_path[path_capacity];
char16_t staging_tree[path_capacity];
char16_t aside_tree[path_capacity];
char16_t check_path[path_capacity];
char16_t leftover_path[path_capacity];
unsigned char marker_bytes[marker_capacity * 2 + 2];

// "onefile cache 1", the identity, the company, the product and the version, one a line.
std::size_t build_marker() {
    marker_text[0] = 0;
    const char16_t* lines[] = {u"onefile cache 1", onefile_cache_identity, onefile_company,
                               onefile_product, onefile_version};
    for (const char16_t* line : lines) {
        text_append(marker_text, marker_capacity, line);
        text_append_unit(marker_text, marker_capacity, u'\n');
    }
    std::size_t units = text_length(marker_text);
    for (std::size_t i = 0; i < units; ++i) {
        marker_bytes[2 * i] = static_cast<unsigned char>(marker_text[i] & 0xFF);
        marker_bytes[2 * i + 1] = static_cast<unsigned char>(marker_text[i] >> 8);
    }
    return units * 2;
}

void join(char16_t* out, const char16_t* directory, const char16_t* name) {
    text_copy(out, path_capacity, directory);
    text_append_unit(out, path_capacity, u'\\');
    text_append(out, path_capacity, name);
}

// <tree>.<kind>-<pid>-<random token>, beside the tree.
void name_beside(char16_t* out, const char16_t* kind) {
    text_copy(out, path_capacity, cache_tree);
    text_append_unit(out, path_capacity, u'.');
    text_append(out, path_capacity, kind);
    char narrow[32];
    format_number(narrow, sizeof narrow, pal::get_current_process_id());
    text_append_unit(out, path_capacity, u'-');
    append_ascii(out, narrow, path_capacity);
    text_append_unit(out, path_capacity, u'-');
    // A token of its own, not the run's {RANDOM}: the application sees the variables that a
    // per-run child sees, and no others.
    std::int64_t counter = 0;
    pal::query_performance_counter(&counter);
    char16_t token[12];
    random_token_from_seed(static_cast<std::uint32_t>(counter ^ (counter >> 32)) ^ pal::get_current_process_id(),
                           token);
    text_append(out, path_capacity, token);
}

void write_marker(const char16_t* tree) {
    join(marker_path, tree, cache_marker_name);
    std::size_t bytes = build_marker();
    pal::handle file = pal::create_file(marker_path, pal::generic_write, 0, pal::create_always, 0);
    if (file == pal::invalid_handle()) fail_run_with_path(msg_open_for_writing, marker_path);
    std::uint32_t written = 0;
    if (!pal::write_file(file, marker_bytes, static_cast<std::uint32_t>(bytes), &written)) {
        std::uint32_t error = pal::get_last_error();
        pal::close_handle(file);
        fail_run_with_code(msg_unpack_file, error);
    }
    pal::close_handle(file);
}

// The levels of the base directory, created private where missing (an upward walk, as the
// unpack's own); their results show in the checks and the writes that follow. Nothing is made
// below a folder that someone else could change: the first folder that is there already must
// pass the trusted-path walk.
void create_levels(const char16_t* directory) {
    if (pal::get_file_attributes(directory) != pal::invalid_file_attributes) return;
    char16_t parent[path_capacity];
    text_copy(parent, path_capacity, directory);
    std::ptrdiff_t at = text_find_last(parent, u'\\');
    if (at >= 1) {
        parent[at] = 0;
        if (parent[1] == u':' && parent[2] == 0) text_append_unit(parent, path_capacity, u'\\');   // the drive's root
        bool there = pal::get_file_attributes(parent) != pal::invalid_file_attributes;
        if (!there) create_levels(parent);
        static char16_t untrusted[path_capacity];
        if (there && !pal::check_trusted_path(parent, untrusted, path_capacity) &&
            pal::get_last_error() == pal::error_access_denied)
            fail_cache_not_private(untrusted);
    }
    pal::create_private_directory(directory);
}

}  // namespace

void fail_cache_not_private(const char16_t* directory) { fail_with_path(msg_not_private, directory); }

void check_cache_base() {
    std::uint32_t attributes = pal::get_file_attributes(cache_base);
    if (attributes == pal::invalid_file_attributes || (attributes & pal::file_attribute_directory) == 0) return;
    // The base and every folder above it: a tree below a folder that someone else can rename
    // could be swapped for theirs while the application runs.
    static char16_t untrusted[path_capacity];
    if (!pal::check_trusted_path(cache_base, untrusted, path_capacity) && pal::get_last_error() == pal::error_access_denied)
        fail_cache_not_private(untrusted);
    if (!pal::directory_is_private(cache_base, pal::is_elevated())) fail_cache_not_private(cache_base);
}

void name_cache_tree() { join(cache_tree, cache_base, onefile_cache_identity); }

bool cache_tree_complete(const char16_t* tree) {
    join(marker_path, tree, cache_marker_name);
    pal::handle file = pal::create_file(marker_path, pal::generic_read, pal::file_share_read, pal::open_existing, 0);
    if (file == pal::invalid_handle()) return false;
    static unsigned char found[sizeof marker_bytes + 1];
    std::uint32_t total = 0, n = 0;
    while (total < sizeof found && pal::read_file(file, found + total, sizeof found - total, &n) && n > 0)
        total += n;
    pal::close_handle(file);
    std::size_t expected = build_marker();
    if (total != expected) return false;
    for (std::size_t i = 0; i < expected; ++i)
        if (found[i] != marker_bytes[i]) return false;
    return true;
}

bool cache_tree_verified(const char16_t* tree) {
    const unsigned char* p = onefile_cache_index;
    const unsigned char* end = onefile_cache_index + onefile_cache_index_size;
    char16_t name[name_capacity];
    while (p + 2 <= end) {
        std::size_t units = 0;
        for (;;) {
            if (p + 2 > end || units + 1 >= name_capacity) return false;
            auto unit = static_cast<char16_t>(p[0] | (p[1] << 8));
            p += 2;
            name[units] = unit;
            if (unit == 0) break;
            ++units;
        }
        if (units == 0) return true;   // the end record
        if (p + 8 > end) return false;
        std::uint64_t size = load_u64(p);
        p += 8;
        join(check_path, tree, name);
        std::uint32_t attributes = 0;
        std::uint64_t found = 0;
        if (!pal::get_file_attributes_ex(check_path, &attributes, &found)) return false;
        if ((attributes & pal::file_attribute_directory) != 0 || found != size) return false;
    }
    return onefile_cache_index_size == 0;
}

bool cache_tree_usable(const char16_t* tree) {
    return pal::directory_is_private(tree, pal::is_elevated()) && cache_tree_complete(tree) &&
           cache_tree_verified(tree);
}

void use_cache_tree(const char16_t* tree) {
    // A tree the launcher runs from stays: a failure from here on takes nothing back.
    unpack_directory_created = false;
    text_copy(unpack_directory, path_capacity, tree);
    join(entry_dll_path, tree, onefile_entry_name);
}

void remove_cache_leftovers() {
    // Staging trees carry the liveness token of a per-run unpack directory: those of ended
    // starts go as ended runs do (unpack_directory names this start's staging tree, beside them).
    remove_dead_runs();
    char16_t pattern[path_capacity];
    text_copy(pattern, path_capacity, cache_tree);
    text_append(pattern, path_capacity, u".old-*");
    char16_t name[path_capacity];
    pal::handle search = pal::find_first_file(pattern, name, path_capacity);
    if (search == pal::invalid_handle()) return;
    do {
        join(leftover_path, cache_base, name);
        pal::remove_tree(leftover_path);   // fails while a process still holds files in it
    } while (pal::find_next_file(search, name, path_capacity));
    pal::find_close(search);
}

void commit_cache_tree(bool replace) {
    create_levels(cache_base);
    check_cache_base();

    // Everything is written into the staging tree; a start that dies here leaves only that. The
    // unpack creates it fresh and private, with the liveness token of a run beside it, as a
    // per-run unpack directory.
    name_beside(staging_tree, u"staging");
    text_copy(unpack_directory, path_capacity, staging_tree);
    remove_cache_leftovers();
    entry_dll_path[0] = 0;
    unpack_payload(role::parent);
    write_marker(staging_tree);

    for (int attempt = 0; attempt < 3; ++attempt) {
        if (pal::move_file(staging_tree, cache_tree)) {
            release_run_token();
            use_cache_tree(cache_tree);
            return;
        }
        if (!replace && cache_tree_usable(cache_tree)) {
            // Another start committed first: its tree is the same, ours goes.
            if (pal::remove_tree(staging_tree)) release_run_token();
            use_cache_tree(cache_tree);
            return;
        }
        // A damaged or foreign tree: aside, so that a process still running from it keeps its
        // files, and removed by a later cold start once nothing holds it.
        name_beside(aside_tree, u"old");
        if (!pal::move_file(cache_tree, aside_tree)) break;
        replace = false;
        pal::remove_tree(aside_tree);
    }
    // The tree in place cannot be replaced: this start runs from its own staging tree, which a
    // later cold start removes once this process has ended and its token is free.
    use_cache_tree(staging_tree);
}

// The liveness token of a run and the removal of what ended runs left behind: a parent killed
// outright never runs its cleanup, so the next parent in the same folder does it for it.
//
// A token is a file beside the tree, "<tree>.onefile-run" (or, when that name is taken,
// "<tree>.<random>.onefile-run"), that every process of the run holds. Its content, written by
// the run before anyone can find the file, names the tree and the tree's identity on its file
// system, and, once the first record is read, the run's entry:
//
//   orbalt onefile run
//   tree <the tree's name, UTF-16LE in hex>
//   id <device:number>
//   entry <the entry record's name, UTF-16LE in hex>
//
// The removal takes a tree only when a token that nobody holds names it, the token is the
// user's own with one link (platform layer), the tree is still the directory the token names,
// no process uses it, and the folder they lie in is one that nobody else can change.
#include "../launcher/state.h"
#include "../platform/errors.h"
#include "../templates/templates.h"
#include "payload.h"

namespace {

// What every token begins with; a file of that name without it is not ours and stays.
constexpr char token_marker[] = "orbalt onefile run\n";

constexpr std::size_t suffix_length = 12;   // ".onefile-run"
constexpr int token_name_tries = 8;
constexpr std::size_t token_text_capacity = 8192;   // a tree name and an entry name in hex, and more
constexpr std::size_t identity_capacity = 64;

char token_text[token_text_capacity];

// The folder part of `path` (up to its last backslash, which is kept) into `out`; its length,
// or -1 when there is none.
std::ptrdiff_t folder_of(const char16_t* path, char16_t* out) {
    std::ptrdiff_t last = text_find_last(path, u'\\');
    if (last < 0) return -1;
    text_copy(out, path_capacity, path);
    out[last + 1] = 0;
    return last + 1;
}

// Appends `text` to `out` (capacity bytes); false when it does not fit.
bool put(char* out, std::size_t capacity, const char* text) {
    std::size_t n = 0, k = 0;
    while (out[n] != 0) ++n;
    while (text[k] != 0) ++k;
    if (n + k + 1 > capacity) return false;
    for (std::size_t i = 0; i <= k; ++i) out[n + i] = text[i];
    return true;
}

// Appends "<key> <units as UTF-16LE in hex>\n".
bool put_units(char* out, std::size_t capacity, const char* key, const char16_t* units) {
    static constexpr char digits[] = "0123456789abcdef";
    if (!put(out, capacity, key) || !put(out, capacity, " ")) return false;
    for (const char16_t* u = units; *u != 0; ++u) {
        char hex[5] = {digits[(*u >> 4) & 15], digits[*u & 15], digits[(*u >> 12) & 15], digits[(*u >> 8) & 15], 0};
        if (!put(out, capacity, hex)) return false;
    }
    return put(out, capacity, "\n");
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The line "<key> <value>" of a token's text: its value (up to the line's end) at *value, *length.
bool find_line(const char* text, const char* key, const char** value, std::size_t* length) {
    std::size_t k = 0;
    while (key[k] != 0) ++k;
    for (const char* line = text; *line != 0;) {
        const char* end = line;
        while (*end != 0 && *end != '\n') ++end;
        bool match = static_cast<std::size_t>(end - line) > k && line[k] == ' ';
        for (std::size_t i = 0; match && i < k; ++i) match = line[i] == key[i];
        if (match) {
            *value = line + k + 1;
            *length = static_cast<std::size_t>(end - line) - k - 1;
            return true;
        }
        line = *end == 0 ? end : end + 1;
    }
    return false;
}

// The units written by put_units under `key` into `out` (capacity units); false when the line
// is missing, malformed or too long.
bool get_units(const char* text, const char* key, char16_t* out, std::size_t capacity) {
    const char* value = nullptr;
    std::size_t length = 0;
    if (!find_line(text, key, &value, &length) || length == 0 || length % 4 != 0 || length / 4 + 1 > capacity)
        return false;
    for (std::size_t i = 0; i < length / 4; ++i) {
        int v[4];
        for (int j = 0; j < 4; ++j)
            if ((v[j] = hex_value(value[4 * i + j])) < 0) return false;
        out[i] = static_cast<char16_t>((v[0] << 4) | v[1] | (v[2] << 12) | (v[3] << 8));
        if (out[i] == 0) return false;
    }
    out[length / 4] = 0;
    return true;
}

// Whether `name` is one plain component: a tree beside its token, nowhere else.
bool one_component(const char16_t* name) {
    if (name[0] == 0 || text_equal(name, u".") || text_equal(name, u"..")) return false;
    for (const char16_t* u = name; *u != 0; ++u)
        if (*u == u'\\' || *u == u'/' || *u == u':') return false;
    return true;
}

// The text of this run's token: the marker, the tree's name and its identity.
bool build_token_text() {
    token_text[0] = 0;
    char identity[identity_capacity];
    std::ptrdiff_t last = text_find_last(unpack_directory, u'\\');
    return last >= 0 && pal::get_directory_identity(unpack_directory, identity, identity_capacity) &&
           put(token_text, token_text_capacity, token_marker) &&
           put_units(token_text, token_text_capacity, "tree", unpack_directory + last + 1) &&
           put(token_text, token_text_capacity, "id ") && put(token_text, token_text_capacity, identity) &&
           put(token_text, token_text_capacity, "\n");
}

// run_token_path for try `attempt`: the tree's name and the suffix first, then with a random
// part between them. False when that name does not fit.
bool name_for_try(int attempt) {
    if (attempt == 0) return true;   // name_run_token's
    char16_t random[12];
    std::int64_t counter = 0;
    pal::query_performance_counter(&counter);
    random_token_from_seed(static_cast<std::uint32_t>(counter ^ (counter >> 32)) ^ pal::get_current_process_id() ^
                               static_cast<std::uint32_t>(attempt * 0x9E3779B9u),
                           random);
    if (text_length(unpack_directory) + 1 + 11 + suffix_length + 1 > path_capacity) return false;
    text_copy(run_token_path, path_capacity, unpack_directory);
    text_append_unit(run_token_path, path_capacity, u'.');
    text_append(run_token_path, path_capacity, random);
    text_append(run_token_path, path_capacity, run_token_suffix);
    return true;
}

}  // namespace

void name_run_token() {
    text_copy(run_token_path, path_capacity, unpack_directory);
    text_append(run_token_path, path_capacity, run_token_suffix);
}

void hold_run_token() {
    if (build_token_text()) {
        // A name that someone else took first (anything standing there) makes the run try another.
        for (int attempt = 0; attempt < token_name_tries && name_for_try(attempt); ++attempt) {
            pal::handle token = pal::create_run_token(run_token_path, token_text);
            if (token != pal::invalid_handle()) {
                held_run_token = token;
                return;
            }
            if (pal::get_last_error() != pal::error_file_exists) break;
        }
    }
    pal::remove_tree(unpack_directory);   // still empty, and this run's own
    unpack_directory_created = false;
    fail_open_for_writing(run_token_path);
}

void note_run_entry(const char16_t* name) {
    pal::handle token = held_run_token;
    if (token == nullptr) return;
    static char line[token_text_capacity];
    line[0] = 0;
    // Without it a later removal still checks everything else.
    if (put_units(line, token_text_capacity, "entry", name)) pal::add_to_run_token(token, line);
}

bool remove_dead_run(const char16_t* token) {
    std::size_t n = text_length(token);
    if (n <= suffix_length || !text_equal(token + n - suffix_length, run_token_suffix)) return false;
    static char content[token_text_capacity];
    pal::handle claimed = pal::claim_run_token(token, token_marker, content, token_text_capacity);
    if (claimed == pal::invalid_handle()) return false;   // held, foreign or gone

    // The tree the token names, beside it, with the identity it had when the run made it.
    char16_t tree[path_capacity];
    char16_t name[name_capacity];
    static char16_t entry[name_capacity];
    const char* identity = nullptr;
    std::size_t identity_length = 0;
    bool named = get_units(content, "tree", name, name_capacity) && one_component(name) &&
                 find_line(content, "id", &identity, &identity_length) && identity_length < identity_capacity &&
                 folder_of(token, tree) >= 0 && text_length(tree) + text_length(name) + 1 <= path_capacity;
    bool done = false;
    if (named) {
        text_append(tree, path_capacity, name);
        char found[identity_capacity];
        if (!pal::get_directory_identity(tree, found, identity_capacity)) {
            // The tree is gone: the token stays no longer.
            std::uint32_t error = pal::get_last_error();
            if (error == pal::error_file_not_found || error == pal::error_path_not_found)
                pal::delete_run_token(claimed, token);
        } else {
            bool same = true;
            for (std::size_t i = 0; same && i < identity_length; ++i) same = found[i] == identity[i];
            same = same && found[identity_length] == 0;
            bool has_entry = get_units(content, "entry", entry, name_capacity);
            if (same && !pal::tree_in_use(tree, has_entry ? entry : nullptr))
                done = pal::remove_tree(tree) && pal::delete_run_token(claimed, token);
        }
    }
    pal::close_handle(claimed);
    return done;
}

int remove_dead_runs() {
    char16_t folder[path_capacity];
    std::ptrdiff_t length = folder_of(unpack_directory, folder);
    if (length < 0) return 0;
    // A token or a tree in a folder that others can change proves nothing: no sweep there.
    static char16_t untrusted[path_capacity];
    if (!unpack_folder_trusted(untrusted)) return 0;
    char16_t pattern[path_capacity];
    text_copy(pattern, path_capacity, folder);
    text_append(pattern, path_capacity, u"*");
    text_append(pattern, path_capacity, run_token_suffix);

    char16_t name[path_capacity];
    char16_t token[path_capacity];
    int removed = 0;
    pal::handle search = pal::find_first_file(pattern, name, path_capacity);
    if (search == pal::invalid_handle()) return 0;
    do {
        if (static_cast<std::size_t>(length) + text_length(name) >= path_capacity) continue;
        text_copy(token, path_capacity, folder);
        text_append(token, path_capacity, name);
        if (remove_dead_run(token)) ++removed;
    } while (pal::find_next_file(search, name, path_capacity));
    pal::find_close(search);
    return removed;
}

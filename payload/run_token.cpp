// The liveness token of a run and the removal of what ended runs left behind: a parent killed
// outright never runs its cleanup, so the next parent in the same folder does it for it.
#include "../launcher/state.h"
#include "../platform/errors.h"
#include "payload.h"

namespace {

// What every token holds; a file of that name without it is not ours and stays.
constexpr char token_marker[] = "orbalt onefile run\n";

constexpr std::size_t suffix_length = 12;   // ".onefile-run"

// The folder part of `path` (up to its last backslash, which is kept) into `out`; its length,
// or -1 when there is none.
std::ptrdiff_t folder_of(const char16_t* path, char16_t* out) {
    std::ptrdiff_t last = text_find_last(path, u'\\');
    if (last < 0) return -1;
    text_copy(out, path_capacity, path);
    out[last + 1] = 0;
    return last + 1;
}

}  // namespace

void name_run_token() {
    text_copy(run_token_path, path_capacity, unpack_directory);
    text_append(run_token_path, path_capacity, run_token_suffix);
}

void hold_run_token() {
    pal::handle token = pal::create_run_token(run_token_path, token_marker);
    if (token == pal::invalid_handle()) {
        pal::remove_tree(unpack_directory);   // still empty, and this run's own
        fail_open_for_writing(run_token_path);
    }
    held_run_token = token;
}

bool remove_dead_run(const char16_t* token) {
    std::size_t n = text_length(token);
    if (n <= suffix_length || !text_equal(token + n - suffix_length, run_token_suffix)) return false;
    pal::handle claimed = pal::claim_run_token(token, token_marker);
    if (claimed == pal::invalid_handle()) return false;   // held, foreign or gone
    char16_t tree[path_capacity];
    text_copy(tree, path_capacity, token);
    tree[n - suffix_length] = 0;
    bool done = pal::remove_tree(tree) && pal::delete_run_token(claimed, token);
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

// The cache of unpacked trees, for launchers built with --cached: one tree per build below the
// expansion of the unpack template, named by the payload's identity, complete once its marker
// (written last) is there, committed by one rename from a private staging directory, and
// replaced whole when it is damaged.
//
//   <base>\<identity>                      the tree the application runs from
//   <base>\<identity>\.onefile-cache       the marker: the identity and the product's texts
//   <base>\<identity>.staging-<pid>-<tok>  a cold start's tree on its way in, with the liveness
//                                          token of a run beside it (.onefile-run)
//   <base>\<identity>.old-<pid>-<tok>      a replaced tree, removed once nothing holds it
#pragma once

#include <cstddef>
#include <cstdint>

#include "../launcher/state.h"
#include "../platform/text.h"

// What a cached build carries besides the payload is in its configuration (build_config.h): the
// payload's identity (hex digits of a hash of the blob), the entry library's record name, and
// for --cache-verify the name and size of every record.

inline constexpr char16_t cache_marker_name[] = u".onefile-cache";

// The base directory (the template's expansion) and the tree of this build below it.
extern char16_t cache_base[path_capacity];
extern char16_t cache_tree[path_capacity];

// Refuses (fail_cache_not_private) a base directory that others can change; a base that is
// missing or not a directory is left to the writes, which fail as an unpack's do.
void check_cache_base();

// Sets cache_tree to cache_base + "\" + the identity.
void name_cache_tree();

// Whether `tree` holds this build's marker, byte for byte. Writes nothing.
bool cache_tree_complete(const char16_t* tree);

// Whether every record of the index is a file of its size in `tree` (true without an index).
bool cache_tree_verified(const char16_t* tree);

// Whether the tree can be run as it is: private, complete and, with an index, verified.
bool cache_tree_usable(const char16_t* tree);

// The cold start: unpacks the payload (opened already) into a private staging directory, writes
// the marker last and renames the staging directory into place. When another start committed
// first, its tree is used and the staging directory removed; when the tree in place is damaged
// (or `replace` says so), it is moved aside and replaced. Leaves unpack_directory naming the tree
// to run from (the staging directory itself when the damaged tree cannot be moved) and
// entry_dll_path the entry library in it. Failures end the process with the unpack's messages.
void commit_cache_tree(bool replace);

// Removes what ended cold starts left beside the tree (their staging directories, told by their
// free liveness tokens) and the trees moved aside that nothing holds any more. Best effort;
// unpack_directory names this start's staging directory.
void remove_cache_leftovers();

// Points unpack_directory and entry_dll_path at `tree`.
void use_cache_tree(const char16_t* tree);

// "Error, unpack directory '%ls' is not private to this user." on standard error, status 2, as
// for a per-run unpack directory.
[[noreturn]] void fail_cache_not_private(const char16_t* directory);

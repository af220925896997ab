// The launcher's own executable path, plain and resolved, and the rules that bring any path into
// the resolved form (final path, long-path prefix removed, directory part in short form).
#pragma once

#include <cstddef>

// The plain path (resolved false) as the system reports it for the own module, or the resolved
// path (resolved true); computed at the first request, cached for the life of the process.
const char16_t* get_exe_path(bool resolved);

// Replaces the path by the final path of the file it names (links resolved), then applies the
// prefix rules; leaves it unchanged when the file cannot be opened. Nothing when resolve is false.
void resolve_final_path(char16_t* path, std::size_t capacity, bool resolve);

// "\\?\C:\..." loses its four-unit prefix; "\\?\UNC\server\..." becomes "\\server\...".
void apply_prefix_rules(char16_t* path);

// Brings the part before the last backslash into short (8.3) form; the last component stays.
void shorten_directory_part(char16_t* path, std::size_t capacity);

// Makes the path absolute in place (capacity at most 4096); abnormal end on failure.
void make_full_path(char16_t* path, std::size_t capacity);

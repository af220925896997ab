// The placeholder names of path templates, shared by the launcher's expander and by the onefile
// tool, which checks a template at build time by the same rules. Standard headers only, since
// the tool includes it too.
//
// A template is text with {NAME} placeholders; names match without regard to ASCII case, and
// braces do not nest. The order is the expander's: a name is tested against the list in turn.
#pragma once

#include <cstddef>

inline constexpr const char* placeholder_names[] = {
    "TEMP",    "PROGRAM", "PROGRAM_BASE", "PROGRAM_DIR",     "PID",    "HOME",    "CACHE_DIR", "COMPANY",
    "PRODUCT", "VERSION", "FILE_VERSION", "PRODUCT_VERSION", "RANDOM", "TIME_US", "TIME",    "UNPACK_DIR"};

// The unpack directory itself: in the fixed arguments of a program that --exec starts, never in
// the unpack template.
inline constexpr const char* unpack_dir_placeholder = "UNPACK_DIR";

inline constexpr std::size_t placeholder_count = sizeof placeholder_names / sizeof placeholder_names[0];

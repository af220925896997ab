// The build-time check of an unpack template (onefile build --unpack-dir): what the launcher
// will expand at every start is refused here when no start could use it, or when it would put
// the application's files anywhere but in a folder of their own below the place it names.
#pragma once

#include <string>
#include <string_view>

#include "tools/payload/names.h"

namespace onefile {

// The texts that {COMPANY}, {PRODUCT} and {VERSION} (also {FILE_VERSION}, {PRODUCT_VERSION})
// insert, as --company, --product and --version gave them.
struct template_values {
    std::u16string company, product, version;
};

// The launcher's path buffers hold this many UTF-16 units, the terminator included.
inline constexpr std::size_t launcher_path_capacity = 4096;

// What the launcher adds to the expanded template: ".onefile-run" beside a per-run directory;
// for a cached launcher "\<identity>.staging-<pid>-<token>.onefile-run" (32 hex digits, at most
// 10 digits, 11 characters) beside its tree.
inline constexpr std::size_t per_run_suffix_units = 12;
inline constexpr std::size_t cached_suffix_units = 1 + 32 + 9 + 10 + 1 + 11 + 12;

// Checks a template by the launcher's rules and throws onefile::error naming the text and the
// fault:
//   - every '{' closed by a '}' before the next '{', no '}' without its '{', and only the
//     launcher's placeholder names (any ASCII case); for a cached launcher not {PID}, {TIME},
//     {TIME_US} or {RANDOM}, which would give every start a tree of its own;
//   - its own text (placeholders not counted) fits the launcher's path buffer with the room for
//     what the launcher adds (above);
//   - it is absolute: it begins with {TEMP}, {HOME}, {CACHE_DIR}, {PROGRAM_DIR}, {PROGRAM} or
//     {PROGRAM_BASE}, a root ("\"), a UNC start ("\\server\share") or, for Windows, a drive
//     ("C:\"; natively a drive letter is no root, and the launcher would take it relative to
//     the working directory);
//   - no component is "." or ".." ('\' and '/' both separate components);
//   - where it uses them, --company, --product and --version hold no '\', '/' or control
//     character, and a component that they form (alone or with literal text) is not empty,
//     "." or "..", nor for Windows a device name or a name ending in a dot or a blank.
//   - it does not use {UNPACK_DIR}, the directory it names.
void check_unpack_template(std::u16string_view text, bool cached, name_rules rules,
                           const template_values& values);

// Checks a fixed argument of the program that a launcher built with --exec starts (--exec-arg):
// its braces as in a template, only the launcher's placeholder names ({UNPACK_DIR} among them),
// not U+001F (which ends an argument in the launcher's configuration). Throws onefile::error
// naming the argument.
void check_argument_template(std::u16string_view text);

}  // namespace onefile

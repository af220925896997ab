// The payload on the tool's side (tools/payload/): names.* and case_folding.cpp (below), scan.*
// (the application folder as records), frame_writer.* (the zstd frame of the records and its
// content checksum). `onefile pack` and `onefile list` are made of these, and the launcher reads
// what they write (payload/ of the launcher, through payload/format.h).
//
// Record names: conversion between the UTF-8 of the host and the UTF-16 of the payload, and the
// rules a name must follow so that Windows unpacks it to the same file below the unpack
// directory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "payload/format.h"

namespace onefile {

// Strict UTF-8 to UTF-16: nullopt for overlong forms, encoded surrogates, values above
// U+10FFFF and cut sequences.
std::optional<std::u16string> utf8_to_utf16(std::string_view text);

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view text);

// Whose file system the names must suit: Windows (case-insensitive, with its reserved names and
// characters) or the native POSIX build (Linux, which holds nearly any name).
enum class name_rules { windows, native };

// The rules of a --target value ("windows" or "native"); throws onefile::error for another.
name_rules rules_for_target(const std::string& target);

// The rules a payload's record names follow, the same for `onefile pack`, `onefile list`,
// `onefile build --blob` and the launcher, which refuses the same set when it unpacks.
//
// One component (a file or folder name), component_problem:
//   both targets: not empty, not "." or "..", no '\' (the payload's separator), no '/', no ':'
//     (a drive or a stream on Windows) and no NUL; valid UTF-16 (no lone surrogate);
//   windows: no other control character (U+0001..U+001F, U+007F), none of < > " | ? *, no dot or
//     blank at the end (Windows drops it), no device name (CON, PRN, AUX, NUL, CONIN$, CONOUT$,
//     COM1..COM9, LPT1..LPT9 and the same with the digits ¹ ² ³; in any ASCII case, with any
//     extension and blanks before it), at most 255 UTF-16 units (NTFS);
//   native: at most 255 bytes of UTF-8 (Linux file systems).
// A whole name, name_problem: at most record_name_limit UTF-16 units, '\' between components,
// each of which follows the rules above.
// Against the earlier names of the same payload, record_names:
//   both targets: a name is not a file where an earlier name needs a folder, nor does it need a
//     folder where an earlier name is a file ("a" then "a\b", "a\b" then "a");
//   windows: a name, or a folder of it, equal under fold_case to an earlier one is identical to
//     it: "Dir\a" after "DIR\b" or "A" after "a" is refused, since Windows would put both in one
//     place. An identical repeat of a file name is allowed (the launcher writes the later data
//     over the earlier file), and so is any number of names in one folder.
//   native: names are compared exactly (Linux keeps letter case apart).

// What is wrong with one path component (a file or folder name), or an empty string.
std::string component_problem(std::u16string_view component, name_rules rules = name_rules::windows);

// What is wrong with a whole record name ('\' between components), or an empty string.
std::string name_problem(std::u16string_view name, name_rules rules = name_rules::windows);

// Whether Windows maps the name to a device in every folder (CON, NUL, COM1.txt, ...).
bool is_reserved_device_name(std::u16string_view component);

// The names of one payload, in stream order, each checked against the earlier ones (see above).
// Keeps every name and its folded folders; nothing of the data.
class record_names {
public:
    explicit record_names(name_rules rules) : rules_(rules) {}

    // A clash of the next record's name with an earlier one: the earlier record's number (from 1,
    // in the order of add) and one line naming both names. Empty when the name fits; after a
    // clash the set is not used further.
    struct clash {
        std::size_t earlier = 0;
        std::string problem;
    };
    std::optional<clash> add(std::u16string_view name);

private:
    struct entry {
        std::size_t record;   // index into names_
        std::size_t units;    // the length of the file or folder name in that record's name
        bool file;
    };
    name_rules rules_;
    std::vector<std::u16string> names_;
    std::unordered_map<std::u16string, entry> seen_;   // by the (folded, on Windows) name
};

// The name with every code point replaced by its simple Unicode case folding: Windows file
// systems ignore letter case, so two names equal after folding would unpack to one file.
std::u16string fold_case(std::u16string_view name);

// The folding table (case_folding.cpp, generated): code points with a folding of their own.
struct case_fold {
    char32_t from, to;
};
extern const case_fold case_folds[];
extern const std::size_t case_fold_count;

}  // namespace onefile

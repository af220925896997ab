// Record names: conversion between the UTF-8 of the host and the UTF-16 of the payload, and the
// rules a name must follow so that Windows unpacks it to the same file below the unpack
// directory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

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

// What is wrong with one path component (a file or folder name), or an empty string. Refused
// for both: empty, "." and "..", '\' (the payload's separator), '/' and lone surrogates; natively
// also a name of more than 255 bytes. For Windows also: control characters, < > : " | ? *, a
// trailing dot or space (Windows drops it) and reserved device names (CON, NUL, COM1, ...).
std::string component_problem(std::u16string_view component, name_rules rules = name_rules::windows);

// What is wrong with a whole record name ('\' between components), or an empty string.
std::string name_problem(std::u16string_view name, name_rules rules = name_rules::windows);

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

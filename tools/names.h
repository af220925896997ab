// Record names: conversion between the UTF-8 of the host and the UTF-16 of the payload, and the
// rules a name must follow so that Windows unpacks it to the same file below the unpack
// directory.
#pragma once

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

// What is wrong with one path component (a file or folder name), or an empty string. Refused:
// empty, "." and "..", control characters, \ / < > : " | ? *, a trailing dot or space (Windows
// drops it), reserved device names (CON, NUL, COM1, ...) and lone surrogates.
std::string component_problem(std::u16string_view component);

// What is wrong with a whole record name ('\' between components), or an empty string.
std::string name_problem(std::u16string_view name);

// The name with ASCII letters folded to lower case: Windows file systems ignore letter case, so
// two names equal after folding would unpack to one file.
std::u16string fold_case(std::u16string_view name);

}  // namespace onefile

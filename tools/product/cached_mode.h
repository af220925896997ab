// The cached mode on the tool's side: its default unpack template, the name of a tree's marker,
// and the payload's identity and size index that a cached launcher carries in its configuration.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace onefile {

inline constexpr std::u16string_view default_cache_template = u"{CACHE_DIR}\\{COMPANY}\\{PRODUCT}\\{VERSION}";
inline constexpr std::string_view cache_marker_name = ".onefile-cache";

// SHA-256 of the bytes.
std::array<unsigned char, 32> sha256(std::string_view data);

// The identity of a blob: the first 16 bytes of its SHA-256 as 32 lowercase hex digits.
std::string blob_identity(std::string_view blob);

struct record_info;

// The size index of --cache-verify (cache/cache.h in the launcher): the name (UTF-16LE, its 0)
// and u64 size of every record in stream order, then the end record.
std::string cache_index(const std::vector<record_info>& records);

}  // namespace onefile

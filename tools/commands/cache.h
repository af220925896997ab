// The cached mode on the tool's side: the payload's identity and size index that a cached
// launcher carries in its configuration, and `onefile cache`.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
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

// onefile cache list (clear false) or clear below `root` (cache_trees.h): a line per tree and
// the total on `out`, one line on `err` per tree that cannot be removed; the exit status, 1 when
// a tree could not be removed. `after_listing`, when given, runs between the listing and the
// removal: tests change the trees at that moment. The command never passes it.
int list_or_clear_cache(bool clear, const std::filesystem::path& root, const std::optional<std::string>& product,
                        std::ostream& out, std::ostream& err, const std::function<void()>& after_listing = {});

// onefile cache list|clear ...
int command_cache(const std::vector<std::string>& args);

}  // namespace onefile

// onefile cache: the trees that cached launchers keep, listed or removed (host/cache_trees.h).
// What a cached launcher carries in its configuration is in product/cached_mode.h.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace onefile {

// onefile cache list (clear false) or clear below `root` (host/cache_trees.h): a line per tree
// and the total on `out`, one line on `err` per tree that cannot be removed; the exit status, 1
// when a tree could not be removed. `after_listing`, when given, runs between the listing and
// the removal: tests change the trees at that moment. The command never passes it.
int list_or_clear_cache(bool clear, const std::filesystem::path& root, const std::optional<std::string>& product,
                        std::ostream& out, std::ostream& err, const std::function<void()>& after_listing = {});

// onefile cache list|clear ...
int command_cache(const std::vector<std::string>& args);

}  // namespace onefile

#include "tools/commands/cache.h"

#include <cstdio>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "tools/commands/cli.h"
#include "tools/host/cache_trees.h"
#include "tools/host/files.h"
#include "tools/host/folders.h"
#include "tools/onefile.h"

namespace fs = std::filesystem;

namespace onefile {
namespace {

std::string megabytes(std::uintmax_t bytes) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return buffer;
}

constexpr const char* cache_usage =
    "usage: onefile cache list [--root DIR]\n"
    "       onefile cache clear [--product NAME] [--root DIR]\n"
    "\n"
    "Shows or removes the trees that cached launchers (onefile build --cached) keep for the\n"
    "current user. DIR is where to look; default $XDG_CACHE_HOME, else ~/.cache, and for\n"
    "onefile.exe on Windows the local application-data folder (for a Windows user seen from\n"
    "Linux, give that folder, e.g. of a Wine prefix). clear follows no link (no reparse point\n"
    "on Windows) and crosses no mount point below DIR; a tree that cannot be removed is named,\n"
    "the others still go, and the status is then 1.\n";

int cache_list_or_clear(const std::vector<std::string>& args) {
    const bool clear = args[0] == "clear";
    std::optional<std::string> product, root;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (auto v = option_value(args, i, "--root")) root = *v;
        else if (auto v = option_value(args, i, "--product"); v && clear) product = *v;
        else throw usage_error("unknown argument '" + args[i] + "'");
    }
    const int status = list_or_clear_cache(clear, root ? utf8_path(*root) : default_cache_root(), product,
                                           std::cout, std::cerr);
    std::cout.flush();
    if (!std::cout) throw error("cannot write the listing");
    return status;
}

}  // namespace

int list_or_clear_cache(bool clear, const fs::path& root_path, const std::optional<std::string>& product,
                        std::ostream& out, std::ostream& err, const std::function<void()>& after_listing) {
    const cache_root root(root_path);
    std::vector<cached_tree> trees = root.trees();
    if (product) std::erase_if(trees, [&](const cached_tree& tree) { return tree.product != *product; });
    if (after_listing) after_listing();
    std::uintmax_t total = 0;
    std::size_t count = 0, failed = 0;
    for (const cached_tree& tree : trees) {
        if (clear) {
            // One line for a tree that cannot go (all of it that can goes all the same), and on
            // to the next.
            if (const std::string problem = root.remove(tree); !problem.empty()) {
                err << "onefile: cannot remove the tree " << quoted(tree.path) << ": " << problem << "\n";
                ++failed;
                continue;
            }
        }
        out << (clear ? "removed " : "") << std::setw(10) << megabytes(tree.bytes) << "  " << tree.product << " "
            << tree.version << "  " << path_text(tree.path) << "\n";
        total += tree.bytes;
        ++count;
    }
    out << (clear ? "removed " : "") << count << " tree" << (count == 1 ? "" : "s") << ", " << megabytes(total)
        << " in " << path_text(root.path()) << "\n";
    return failed == 0 ? 0 : exit_failure;
}

int command_cache(const std::vector<std::string>& args) {
    return run_command(cache_usage, [&] {
        if (args.empty()) throw usage_error("list or clear is missing");
        if (args[0] == "-h" || args[0] == "--help") {
            std::fputs(cache_usage, stdout);
            return 0;
        }
        if (args[0] == "list" || args[0] == "clear") return cache_list_or_clear(args);
        throw usage_error("unknown cache command '" + args[0] + "'");
    });
}

}  // namespace onefile

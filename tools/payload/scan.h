// The application folder as records: the walk that finds its files and refuses what Windows
// could not unpack, the entry's record name, and the check of all names against each other.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tools/payload/names.h"

namespace onefile {

struct source_file {
    std::filesystem::path path;   // on disk
    std::u16string name;          // the record name
    std::uint64_t size = 0;
    bool executable = false;      // a program in the folder (some x bit of its mode; a Windows
                                  // host has none: pack looks at the content then)
};

struct folder_scan {
    std::vector<source_file> files;               // in walk order
    std::vector<std::filesystem::path> empty_folders;   // the topmost of each empty subtree
};

// Every regular file below `root` (host/folders.h walks it). Symbolic links are refused unless
// followed; a followed link that leads back to a folder above it is refused too, and so is a
// name that the target's file system cannot hold (names.h). Throws onefile::error.
folder_scan scan_folder(const std::filesystem::path& root, bool follow_links,
                        name_rules rules = name_rules::windows);

// The record name of the entry as given on the command line ('/' or '\' between folders); a
// leading "./", as shell completion writes it, is dropped. `role` names it in messages ("entry",
// "program").
std::u16string entry_name(const std::string& entry, name_rules rules = name_rules::windows,
                          std::string_view role = "entry");

// Refuses, naming both paths, a name that clashes with an earlier one of `files` (in the order
// they are packed) by the rules of record_names (names.h): a file where another needs a folder
// and, for Windows, names or folders that differ only in letter case.
void check_name_clashes(const std::vector<source_file>& files, name_rules rules = name_rules::windows);

}  // namespace onefile

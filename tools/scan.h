// The application folder as records: the walk that finds its files and refuses what Windows
// could not unpack, the entry's record name, and the letter-case check over all names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/names.h"

namespace onefile {

struct source_file {
    std::filesystem::path path;   // on disk
    std::u16string name;          // the record name
    std::uint64_t size = 0;
};

struct folder_scan {
    std::vector<source_file> files;               // in walk order
    std::vector<std::filesystem::path> empty_folders;   // the topmost of each empty subtree
};

// Every regular file below `root`. Symbolic links are refused unless followed; a followed link
// that leads back to a folder above it is refused too, and so is a name that the target's file
// system cannot hold (names.h). Throws onefile::error.
folder_scan scan_folder(const std::filesystem::path& root, bool follow_links,
                        name_rules rules = name_rules::windows);

// The record name of the entry as given on the command line ('/' or '\' between folders); a
// leading "./", as shell completion writes it, is dropped.
std::u16string entry_name(const std::string& entry, name_rules rules = name_rules::windows);

// Windows ignores letter case: refuses two names that fold to the same text, and a file whose
// folded name is a folder of another record, naming both. Nothing to refuse natively.
void check_case_collisions(const std::vector<source_file>& files, name_rules rules = name_rules::windows);

}  // namespace onefile

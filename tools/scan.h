// The application folder as records: the walk that finds its files and refuses what Windows
// could not unpack, the entry's record name, and the letter-case check over all names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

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
// that leads back to a folder above it is refused too. Throws onefile::error.
folder_scan scan_folder(const std::filesystem::path& root, bool follow_links);

// The record name of the entry as given on the command line ('/' or '\' between folders).
std::u16string entry_name(const std::string& entry);

// Windows ignores letter case: refuses two names that fold to the same text, and a file whose
// folded name is a folder of another record.
void check_case_collisions(const std::vector<source_file>& files);

}  // namespace onefile

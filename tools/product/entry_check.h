// The entry library that onefile build is given: a library for the target's machine that
// exports run_code, checked before anything is packed or compiled.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace onefile {

struct entry_library {
    std::vector<std::string> imports;   // the libraries it needs, as its headers name them
};

// Reads `file` as the target's library format (windows: PE x86-64 DLL; native: ELF x86-64
// shared object) and checks that it exports run_code. Throws onefile::error, one line naming
// `shown` (the entry as the user gave it) and what is wrong.
entry_library read_entry_library(const std::filesystem::path& file, const std::string& shown,
                                 const std::string& target);

// The imports that are neither files in one of `folders` (letter case aside for windows) nor
// libraries that the target's system brings.
std::vector<std::string> unknown_imports(const entry_library& library,
                                         const std::vector<std::filesystem::path>& folders,
                                         const std::string& target);

}  // namespace onefile

// The description of a folder that the round-trip test compares: one line per regular file,
// "file<TAB>relative path<TAB>size<TAB>FNV-1a hash of the content", sorted.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// Folders themselves leave no line, so trees that differ only in empty folders compare equal.
inline std::string describe_tree(const std::filesystem::path& root) {
    std::vector<std::string> lines;
    for (auto& item : std::filesystem::recursive_directory_iterator(root)) {
        if (!item.is_regular_file()) continue;
        std::ifstream in(item.path(), std::ios::binary);
        std::uint64_t hash = 14695981039346656037ull;
        // Static keeps 64 KiB off the stack; calls share it, so two must not run at once.
        static char buffer[65536];
        while (in) {
            in.read(buffer, sizeof buffer);
            // The last read usually comes up short and ends the loop, but gcount still covers its
            // bytes.
            for (std::streamsize i = 0; i < in.gcount(); ++i) {
                hash ^= static_cast<unsigned char>(buffer[i]);
                hash *= 1099511628211ull;
            }
        }
        auto relative = item.path().lexically_relative(root).generic_u8string();
        lines.push_back("file\t" + std::string(relative.begin(), relative.end()) + "\t" +
                        std::to_string(item.file_size()) + "\t" + std::to_string(hash));
    }
    // Directory iteration order is unspecified; sorting lets equal trees give equal text.
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (auto& line : lines) text += line + "\n";
    return text;
}

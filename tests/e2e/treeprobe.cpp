// An entry library that describes the folder it was unpacked into: one line per file,
// "file<TAB>relative path<TAB>size<TAB>FNV-1a hash", sorted, so a test can compare the unpacked
// tree with the folder that was packed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifdef _WIN32
#define TREEPROBE_EXPORT extern "C" __declspec(dllexport)
#else
#define TREEPROBE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace fs = std::filesystem;

namespace {

std::uint64_t fnv1a(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::uint64_t hash = 14695981039346656037ull;
    char buffer[65536];
    while (in) {
        in.read(buffer, sizeof buffer);
        for (std::streamsize i = 0; i < in.gcount(); ++i) {
            hash ^= static_cast<unsigned char>(buffer[i]);
            hash *= 1099511628211ull;
        }
    }
    return hash;
}

}  // namespace

TREEPROBE_EXPORT int run_code(int, char16_t**, const char16_t* entry_path) {
    std::u16string entry = entry_path;
#ifndef _WIN32
    std::replace(entry.begin(), entry.end(), u'\\', u'/');
#endif
    fs::path root = fs::path(entry).parent_path();
    std::vector<std::string> lines;
    for (auto& item : fs::recursive_directory_iterator(root)) {
        if (!item.is_regular_file()) continue;
        auto relative = item.path().lexically_relative(root).generic_u8string();
        lines.push_back("file\t" + std::string(relative.begin(), relative.end()) + "\t" +
                        std::to_string(item.file_size()) + "\t" + std::to_string(fnv1a(item.path())));
    }
    std::sort(lines.begin(), lines.end());
    for (auto& line : lines) std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    return 0;
}

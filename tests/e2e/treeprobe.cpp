// An entry library that describes the folder it was unpacked into (tree_manifest.h), so a test
// can compare the unpacked tree with the folder that was packed.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "tree_manifest.h"

#ifdef _WIN32
#define TREEPROBE_EXPORT extern "C" __declspec(dllexport)
#else
#define TREEPROBE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

TREEPROBE_EXPORT int run_code(int, char16_t**, const char16_t* entry_path) {
    std::u16string entry = entry_path;
#ifndef _WIN32
    std::replace(entry.begin(), entry.end(), u'\\', u'/');
#endif
    std::string text = describe_tree(std::filesystem::path(entry).parent_path());
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return 0;
}

// Test support: converting between host paths and the launcher's UTF-16 backslash form.
#pragma once

#include <filesystem>
#include <string>

#include "platform/pal.h"

namespace test {

inline bool on_windows() { return std::string(ONEFILE_TEST_TARGET) == "windows"; }

// A host path as the launcher writes it: UTF-16, backslash separators ("/tmp/x" -> "\tmp\x").
inline std::u16string launcher_path(const std::filesystem::path& path) {
    std::u16string text = path.u16string();
    for (auto& unit : text)
        if (unit == u'/') unit = u'\\';
    return text;
}

// The launcher's form back as a host path.
inline std::filesystem::path host_path(std::u16string text) {
    if (!on_windows())
        for (auto& unit : text)
            if (unit == u'\\') unit = u'/';
    return std::filesystem::path(text);
}

// A fresh, empty directory below the system's temporary folder, removed by the caller.
inline std::filesystem::path fresh_directory(const std::string& stem) {
    static int counter = 0;
    int serial = counter++;
    // The process id keeps concurrent test programs, and a death test's own process, apart.
    auto dir = std::filesystem::temp_directory_path() /
               (stem + "-" + std::to_string(pal::get_current_process_id()) + "-" + std::to_string(serial));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace test

// What the end-to-end tests share: the test launchers' paths as the test program sees them, and
// the values the probe prints.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>

#include "support/paths.h"
#include "support/process.h"

namespace e2e {

// A path given by the build (a host path) as this program sees it: under Wine the build host's
// root is drive Z:.
inline std::string build_path(const std::string& host) {
    if (!test::on_windows()) return host;
    std::string path = "Z:" + host;
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

// A test launcher of the build; ONEFILE_E2E_LAUNCHERS names another folder of them (a host
// path), for the launchers that the windows tree also writes with onefile.exe.
inline std::string launcher(const std::string& name) {
    const char* other = std::getenv("ONEFILE_E2E_LAUNCHERS");
    const std::string folder = other != nullptr && *other != 0 ? other : E2E_LAUNCHERS;
    return build_path(folder + "/e2e_" + name + E2E_EXE_SUFFIX);
}

// The value printed by the probe as NAME=[value].
inline std::string printed(const std::string& out, const std::string& name) {
    std::smatch match;
    std::regex pattern("(^|\n)" + name + "=\\[([^\\]\n]*)\\]");
    return std::regex_search(out, match, pattern) ? match[2].str() : std::string("(not printed)");
}

// Options of a run whose temporary folder is `temp` and that belongs to no earlier run, with the
// variables of `env` besides.
inline test::run_options options_in(const std::filesystem::path& temp,
                                    std::map<std::string, std::optional<std::string>> env) {
    test::run_options o;
    std::string folder = temp.string();
    env.emplace("TMPDIR", folder);
    env.emplace("TMP", folder);
    env.emplace("TEMP", folder);
    env.emplace("ORBALT_ONEFILE_PARENT", std::nullopt);
    o.env = env;
    return o;
}

}  // namespace e2e

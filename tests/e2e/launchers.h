// What the end-to-end tests share: the test launchers' paths as the test program sees them, and
// the values the probe prints.
#pragma once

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

inline std::string launcher(const std::string& name) {
    return build_path(std::string(E2E_LAUNCHERS) + "/e2e_" + name + E2E_EXE_SUFFIX);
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

// The launcher SDK that onefile build writes products from, and the programs the tool starts
// (osslsigncode): finding them, and running one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace onefile {

// The tool's own version, which the SDK's prebuilt launchers must carry.
extern const char* const tool_version;

// An SDK directory, which the project's build gathers in each build tree (<tree>/sdk) and
// installs in <prefix>/lib/onefile/sdk/<target>: sdk.txt (target and version), the prebuilt
// launchers (launcher, stripped, and launcher-debug with symbols; ".exe" for windows),
// icon.png and manifest.xml.
struct sdk_info {
    std::filesystem::path dir;
    std::string target, version;
    std::filesystem::path launcher, debug_launcher, icon, manifest;
};

// $ONEFILE_SDK_WINDOWS or $ONEFILE_SDK_NATIVE; else, found from the tool's own location,
// <prefix>/lib/onefile/sdk/<target> of an installed tool (<prefix>/bin/onefile), or
// <tree>/../<target>/sdk of a tool in a build tree (build/native/onefile: build/windows/sdk).
std::filesystem::path default_sdk(const std::string& target);

// Reads and checks the SDK at `dir` for `target`: its sdk.txt names the target and the tool's
// version, and its files are there; throws onefile::error naming what is wrong.
sdk_info load_sdk(const std::filesystem::path& dir, const std::string& target);

// A program found as the shell would find it: a path as given, a bare name along PATH.
std::optional<std::filesystem::path> find_program(const std::string& name);

// Runs a program in `cwd` with its standard output and error in the file `log` (standard input
// from /dev/null) and gives its exit status, or -1 when a signal ended it.
int run_logged(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::filesystem::path& cwd, const std::filesystem::path& log);

}  // namespace onefile

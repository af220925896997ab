// The launcher SDK that onefile build links against and the compilers it names: finding them,
// and running one step of the build.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace onefile {

// An SDK directory, which the project's build gathers in each build tree (<tree>/sdk):
// libonefile_core.a, entry.o, libzstd.a, manifest.xml, icon.png and sdk.txt (compilers, link
// flags and libraries).
struct sdk_info {
    std::filesystem::path dir;
    std::string target, cxx, windres;
    std::vector<std::string> link_options, libraries;
};

// $ONEFILE_SDK_WINDOWS or $ONEFILE_SDK_NATIVE; else, found from the tool's own location,
// <prefix>/lib/onefile/sdk/<target> of an installed tool (<prefix>/bin/onefile), or
// <tree>/../<target>/sdk of a tool in a build tree (build/native/onefile: build/windows/sdk).
std::filesystem::path default_sdk(const std::string& target);

// Reads and checks the SDK at `dir` for `target`; throws onefile::error.
sdk_info load_sdk(const std::filesystem::path& dir, const std::string& target);

// A program found as the shell would find it: a path as given, a bare name along PATH.
std::optional<std::filesystem::path> find_program(const std::string& name);

// The same, or an error that says how to install the toolchain.
std::filesystem::path require_program(const std::string& name);

// Runs a program in `cwd` and waits; its output goes to this process's streams. A failure
// names `step`.
void run(const std::filesystem::path& program, const std::vector<std::string>& args,
         const std::filesystem::path& cwd, const std::string& step);

// Runs a program in `cwd` with its standard output and error in the file `log` (standard input
// from /dev/null) and gives its exit status, or -1 when a signal ended it.
int run_logged(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::filesystem::path& cwd, const std::filesystem::path& log);

}  // namespace onefile

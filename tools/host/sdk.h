// The launcher SDK that onefile build writes products from: finding it from the tool's own
// location (programs.h), and checking it.
#pragma once

#include <filesystem>
#include <string>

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

// $ONEFILE_SDK_WINDOWS or $ONEFILE_SDK_NATIVE; else, found from the tool's own location (the
// same on both hosts), <prefix>/lib/onefile/sdk/<target> of an installed tool
// (<prefix>/bin/onefile, <prefix>\bin\onefile.exe; a release archive has this layout), or
// <tree>/../<target>/sdk of a tool in a build tree (build/native/onefile or
// build/windows/onefile.exe: build/windows/sdk and build/native/sdk).
std::filesystem::path default_sdk(const std::string& target);

// Reads and checks the SDK at `dir` for `target`: its sdk.txt names the target and the tool's
// version, and its files are there; throws onefile::error naming what is wrong.
sdk_info load_sdk(const std::filesystem::path& dir, const std::string& target);

}  // namespace onefile

// The SDK beside the tool (sdk.h), the same on every host.
#include "tools/host/sdk.h"

#include <sstream>

#include "tools/host/console.h"
#include "tools/host/files.h"
#include "tools/host/programs.h"
#include "tools/onefile.h"

namespace fs = std::filesystem;

namespace onefile {

const char* const tool_version = ONEFILE_VERSION;

fs::path default_sdk(const std::string& target) {
    if (const auto env = environment_variable(target == "windows" ? "ONEFILE_SDK_WINDOWS" : "ONEFILE_SDK_NATIVE");
        env && !env->empty())
        return utf8_path(*env);
    const fs::path self = own_executable();
    const fs::path installed = self.parent_path().parent_path() / "lib" / "onefile" / "sdk" / target;
    if (fs::is_directory(installed)) return installed;
    return self.parent_path().parent_path() / target / "sdk";
}

sdk_info load_sdk(const fs::path& dir, const std::string& target) {
    const fs::path file = dir / "sdk.txt";
    if (!fs::is_regular_file(file))
        throw error("no launcher SDK for " + target + " at " + quoted(dir) +
                    " (build the project's " + target + " tree, or give --sdk DIR)");
    sdk_info sdk;
    sdk.dir = dir;
    std::istringstream lines(read_file(file));
    for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "target") sdk.target = value;
        else if (key == "version") sdk.version = value;
    }
    if (sdk.target != target)
        throw error("the SDK at " + quoted(dir) + " is for '" + sdk.target + "', not for '" + target + "'");
    if (sdk.version != tool_version)
        throw error("the SDK at " + quoted(dir) + " is of version " + (sdk.version.empty() ? "(none)" : sdk.version) +
                    ", this onefile of " + tool_version + " (give the SDK of this tool with --sdk DIR)");
    const std::string suffix = target == "windows" ? ".exe" : "";
    sdk.launcher = dir / ("launcher" + suffix);
    sdk.debug_launcher = dir / ("launcher-debug" + suffix);
    sdk.icon = dir / "icon.png";
    sdk.manifest = dir / "manifest.xml";
    for (const fs::path& needed : {sdk.launcher, sdk.debug_launcher, sdk.icon, sdk.manifest})
        if (!fs::is_regular_file(needed))
            throw error("the SDK at " + quoted(dir) + " has no " + needed.filename().string() + " (rebuild the project)");
    return sdk;
}

}  // namespace onefile

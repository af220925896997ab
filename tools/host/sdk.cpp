#include "tools/host/sdk.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string_view>

#include "tools/host/files.h"
#include "tools/onefile.h"

extern char** environ;

namespace fs = std::filesystem;

namespace onefile {

const char* const tool_version = ONEFILE_VERSION;

std::optional<fs::path> find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        if (::access(name.c_str(), X_OK) == 0) return fs::path(name);
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "";
    while (true) {
        const auto colon = dirs.find(':');
        const std::string dir(dirs.substr(0, colon));
        const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate)) return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        dirs.remove_prefix(colon + 1);
    }
}

namespace {

// Runs `program` and gives its wait status.
int spawn_and_wait(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd,
                   const fs::path* log) {
    std::vector<char*> argv;
    std::string program_text = program.string();
    argv.push_back(program_text.data());
    std::vector<std::string> copies(args);
    for (auto& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 29))
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
#else
#error "posix_spawn_file_actions_addchdir_np is needed"
#endif
    if (log != nullptr) {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, fs::absolute(*log).c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program_text.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw error("cannot run '" + program_text + "': " + std::strerror(rc));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) throw error("cannot wait for '" + program_text + "'");
    return status;
}

}  // namespace

fs::path default_sdk(const std::string& target) {
    if (const char* env = std::getenv(target == "windows" ? "ONEFILE_SDK_WINDOWS" : "ONEFILE_SDK_NATIVE");
        env && *env)
        return env;
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) throw error("cannot find the tool's own location (" + ec.message() + "); give --sdk DIR");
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

int run_logged(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd,
               const fs::path& log) {
    const int status = spawn_and_wait(program, args, cwd, &log);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace onefile

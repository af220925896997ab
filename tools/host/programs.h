// Programs on the host: the tool's own executable, finding a program along PATH and running one
// (osslsigncode). POSIX side in programs.posix.cpp, Windows side in programs.windows.cpp.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace onefile {

// The tool's own executable file (/proc/self/exe; GetModuleFileNameW); throws onefile::error
// when the system does not say.
std::filesystem::path own_executable();

// The file name of the program `name` on this host: as it is, or with ".exe" on Windows.
std::string program_file_name(std::string_view name);

// Where this host gets osslsigncode, for the message when it is missing.
extern const char* const osslsigncode_source;

// A program found as the shell would find it: a path as given, a bare name along PATH (POSIX:
// an executable file; Windows: NAME.exe that is a Windows program, so that a Linux program seen
// through Wine's drive Z: is not taken for one). No current folder is searched.
std::optional<std::filesystem::path> find_program(const std::string& name);

// Runs a program in `cwd` with its standard output and error in the file `log` (standard input
// from the null device) and gives its exit status, or -1 when a signal ended it (POSIX). The
// arguments are UTF-8.
int run_logged(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::filesystem::path& cwd, const std::filesystem::path& log);

}  // namespace onefile

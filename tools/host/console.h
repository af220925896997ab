// The tool's process on its host: the system's entry function (entry.posix.cpp,
// entry.windows.cpp, linked into each program of the tool), which hands the command line to
// tool_main as UTF-8 arguments; the environment; and the standard streams. POSIX side in
// console.posix.cpp, Windows side in console.windows.cpp.
//
// On Windows the entry function is wmain (the wide command line, as the C runtime splits it), and
// standard output and error are binary streams of UTF-8: what the tool prints is the same bytes on
// both hosts, and a console shows it as UTF-8 while the tool runs.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace onefile {

// The program itself, given the arguments after argument 0 as UTF-8; its exit status. Each
// program of the tool defines it (commands/main.cpp for onefile); the entry function calls it.
int tool_main(const std::vector<std::string>& args);

// The environment variable `name` as UTF-8, or nothing when it is not set.
std::optional<std::string> environment_variable(const char* name);

// Whether standard error is a terminal (a console on Windows), where progress lines belong.
bool stderr_is_terminal();

}  // namespace onefile

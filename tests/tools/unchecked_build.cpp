// onefile-unchecked: `onefile build` that takes a given blob as it is, damaged or not, for the
// project's tests of how a launcher meets a damaged payload (cmake/onefile.cmake, UNCHECKED).
// Product launchers are never made with it.
#include <string>
#include <vector>

#include "tools/host/console.h"
#include "tools/onefile.h"

int onefile::tool_main(const std::vector<std::string>& given) {
    std::vector<std::string> args = given;
    if (args.empty() || args[0] != "build") return 2;
    args.erase(args.begin());
    return onefile::command_build(args, false);
}

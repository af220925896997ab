// onefile-unchecked: `onefile build` that takes a given blob as it is, damaged or not, for the
// project's tests of how a launcher meets a damaged payload (cmake/onefile.cmake, UNCHECKED).
// Product launchers are never made with it.
#include <string>
#include <vector>

#include "tools/onefile.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] != "build") return 2;
    args.erase(args.begin());
    return onefile::command_build(args, false);
}

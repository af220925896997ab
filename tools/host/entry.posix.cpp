// The system's entry function of the tool's programs on POSIX: the arguments as they are
// (console.h). Linked into each program, apart from the library that the tests link.
#include <string>
#include <vector>

#include "tools/host/console.h"

int main(int argc, char** argv) {
    return onefile::tool_main(std::vector<std::string>(argv + 1, argv + argc));
}

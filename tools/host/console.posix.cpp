// console.h on POSIX: getenv and isatty (main is in entry.posix.cpp).
#include <unistd.h>

#include <cstdlib>

#include "tools/host/console.h"

namespace onefile {

std::optional<std::string> environment_variable(const char* name) {
    if (const char* value = std::getenv(name)) return std::string(value);
    return std::nullopt;
}

bool stderr_is_terminal() { return ::isatty(2) != 0; }

}  // namespace onefile

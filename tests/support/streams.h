// Test support: death tests match standard error, while fail() writes its message to standard
// output; stdout_to_stderr() sends the one to the other inside the dying statement.
#pragma once

#include <cstdio>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace test {

inline void stdout_to_stderr() {
    std::fflush(stdout);
#ifdef _WIN32
    _dup2(_fileno(stderr), _fileno(stdout));
#else
    dup2(fileno(stderr), fileno(stdout));
#endif
}

}  // namespace test

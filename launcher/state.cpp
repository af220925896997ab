// Process-wide state of the run sequence.
#include "launcher.h"

int launcher_argc = 0;
char16_t** launcher_argv = nullptr;
char16_t unpack_directory[path_capacity];

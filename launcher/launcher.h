// The launcher core: the role test and the run sequence of both roles. The run state they share
// is in state.h, the environment of a run in env.h, the entry functions in entry.*.cpp.
#pragma once

#include "state.h"

// Decides the role: child when ORBALT_ONEFILE_PARENT names a live process of the same
// executable file (both compared in resolved form), parent otherwise. Prints nothing.
role role_test();

// The whole run sequence of both roles; returns the exit status.
int run_launcher(int argc, char16_t** argv);

// Step 4 of a new run: the run tokens of any earlier run removed, the own process id published.
void publish_parent_environment();

// The run sequence of a launcher built with --cached (run_cached.cpp); returns the exit status.
int run_cached_launcher(int argc, char16_t** argv);

// The start of every launcher (entry.cpp): the configuration block read and the payload it names
// attached ("Error, couldn't decode attached data.", status 2, when either fails), then the run
// sequence of its mode. The entry functions of each system call it with the UTF-16 arguments.
int launcher_main(int argc, char16_t** argv);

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

// The launcher core: the run sequence of both roles, the role test, the process-wide state the
// steps share, and the environment through which the processes of one run agree.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../platform/text.h"

enum class role : std::uint8_t { parent, child };

// The launcher's command line as the runtime split it; argv[0] is read by {PROGRAM} and by the
// child launch, and the child hands both to run_code.
extern int launcher_argc;
extern char16_t** launcher_argv;

// The expansion of the unpack template, made absolute; complete before the console handler is
// registered, only read afterwards.
extern char16_t unpack_directory[path_capacity];

// The variables of one run.
inline constexpr char env_parent[] = "ORBALT_ONEFILE_PARENT";
inline constexpr char env_start[] = "ORBALT_ONEFILE_START";
inline constexpr char env_time_us[] = "ORBALT_ONEFILE_TIME_US";
inline constexpr char env_random[] = "ORBALT_ONEFILE_RANDOM";
inline constexpr char env_directory[] = "ORBALT_ONEFILE_DIRECTORY";
inline constexpr char env_original_argv0[] = "ORBALT_ORIGINAL_ARGV0";

// A heap copy of the variable's value, or null when it is absent, empty, too long or the heap
// is exhausted. The copy is never released.
char16_t* get_env(const char* name);

// Sets the variable for this process and every process it starts later; failures are ignored.
void set_env(const char* name, const char16_t* value);

// Removes the variable; failures, and an absent variable, are ignored.
void unset_env(const char* name);

// Decides the role: child when ORBALT_ONEFILE_PARENT names a live process of the same
// executable file (both compared in resolved form), parent otherwise. Prints nothing.
role role_test();

// The whole run sequence of both roles; returns the exit status.
int run_launcher(int argc, char16_t** argv);

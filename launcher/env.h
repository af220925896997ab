// The environment through which the processes of one run agree: the variable names, and reading,
// setting and removing one variable. Names are ASCII, widened one byte to one unit; values are
// UTF-16. Includes nothing but the standard library, so any folder may include it.
#pragma once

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

// The child process and the end of a run: the parent starts itself again with its own
// arguments and waits; the child loads the entry library and calls run_code; cleanup ends the
// child if need be and deletes the unpack directory, also from the console control handler.
#pragma once

#include <cstdint>

#include "../platform/pal.h"
#include "../platform/text.h"

// The own executable's path as GetModuleFileNameW gives it: application name and argument 0 of
// the child. Filled once, by the first step that needs it.
extern char16_t module_file_name[path_capacity];

// Parent: publishes ORBALT_ONEFILE_DIRECTORY and ORBALT_ORIGINAL_ARGV0, starts the child, waits
// without limit, runs cleanup, returns the child's exit code (1 when it cannot be read).
std::uint32_t launch_child();

// The child's command line: the module file name, then the launcher's arguments re-quoted so
// that splitting the line gives them back (empty ones are lost). Abnormal end past 32767 units.
const char16_t* build_child_command_line();

// Child: loads the entry library from entry_dll_path and returns what its run_code returns.
int invoke_entry_dll(int argc, char16_t** argv);

// Ends the child if it still runs (5 seconds' grace, then termination with code 0), then
// deletes the unpack directory if unpacking started (with up to 20 retries at 100 ms).
void cleanup();

// The console control handler: runs cleanup for Ctrl+C, Ctrl+Break, close, log-off and
// shutdown; returns 0 for every event, so that the system's default handling follows.
int console_ctrl_handler(std::uint32_t event);

// The child process handle, shared by the main thread and the handler thread. Whoever releases
// the last reference closes it; a reference can no longer be taken once the count reached zero.
void publish_child_process(pal::handle process);   // the main thread's reference, after the start
pal::handle acquire_child_process();               // a reference, or null when the handle is gone
void release_child_process();                      // gives one reference back

// The child process and the end of a run: the parent starts itself again with its own
// arguments and waits; the child loads the entry library and calls run_code; cleanup ends the
// child if need be and deletes the unpack directory, also from the console control handler.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../launcher/state.h"
#include "../platform/pal.h"
#include "../platform/text.h"

// The own executable's path as GetModuleFileNameW gives it: application name and argument 0 of
// the child. Filled once, by the first step that needs it.
extern char16_t module_file_name[path_capacity];

// Fills module_file_name if it is still empty; abnormal end when the system gives no path or
// one that does not fit (a cut-short path would name another file).
void fill_module_file_name();

// Publishes ORBALT_ONEFILE_DIRECTORY (the executable's folder) and ORBALT_ORIGINAL_ARGV0.
void publish_application_environment();

// Parent: publishes ORBALT_ONEFILE_DIRECTORY and ORBALT_ORIGINAL_ARGV0, starts the child, waits
// without limit, runs cleanup, returns the child's exit code (1 when it cannot be read). A child
// that a signal ended (POSIX) makes the parent end by that signal instead of returning.
std::uint32_t launch_child();

// A launcher built with --exec: the same with the program (the first record, in the unpack
// directory) in the child's place, with the fixed arguments (expanded, {UNPACK_DIR} among them)
// and then the user's arguments as they came. With `owns_tree` (a per-run parent) what the
// program leaves running when it ends gets the grace of a console event and is then ended, so
// that cleanup can remove the tree; otherwise (a start that joins a run, a cached tree) the
// launcher only waits and returns the status. "Error, couldn't launch child" with the system's
// code when the program cannot be started (after the run's tree is taken back).
std::uint32_t launch_program(bool owns_tree);

// The program's command line (see launch_program), from the unpack directory and the
// configuration; formed before anything is unpacked, so that one that cannot be formed ends the
// run first. Abnormal end past 32767 units.
const char16_t* build_program_command_line();

// The child's command line: the module file name, then the launcher's arguments re-quoted so
// that splitting the line gives them back exactly. Abnormal end past 32767 units.
const char16_t* build_child_command_line();

// Writes into `line` (capacity units, terminator included) argument0, then argv[1..argc-1],
// each quoted as needed and separated by one blank. Abnormal end when it does not fit.
void build_command_line_from(char16_t* line, std::size_t capacity, const char16_t* argument0,
                             int argc, const char16_t* const* argv);

// Appends one argument to the text of `line` (length units so far), quoted when it holds a
// blank, tab, LF, VT or quote or is empty; returns the new length. Abnormal end when it does not fit.
std::size_t append_quoted_argument(char16_t* line, std::size_t capacity, std::size_t length,
                                   const char16_t* argument);

// Child: loads the entry library from entry_dll_path and returns what its run_code returns.
int invoke_entry_dll(int argc, char16_t** argv);

// The two halves of invoke_entry_dll: the entry library loaded from entry_dll_path (null when it
// cannot be, the last error telling why), and the call of its run_code.
pal::module load_entry_dll();
int call_entry_dll(pal::module entry, int argc, char16_t** argv);

// The form of the entry library's export "run_code".
using run_code_function = int (*)(int argc, char16_t** argv, const char16_t* entry_path);

// Ends the child if it still runs (5 seconds' grace, then termination with code 0), then
// removes the unpack directory if unpacking started (with up to 20 retries at 100 ms), and its
// run token once nothing of the tree is left. True when the child had to be terminated.
bool cleanup();

// The console control handler: for Ctrl+C, Ctrl+Break, close, log-off and shutdown it passes
// the event on to the child where the system does not deliver it there (pal::pass_console_event),
// then runs cleanup. When a child had been started and ended by itself, the event is handled (1)
// and the run ends with the child's status; otherwise, and for every other event, it returns 0,
// so that the system's default handling ends the parent as an interrupted process.
int console_ctrl_handler(std::uint32_t event);


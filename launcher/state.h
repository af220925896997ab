// The process-wide state of one run, at the bottom of the launcher: every step reads or sets it,
// and this header includes nothing but the platform layer, so any folder may include it.
//
// Threads: the console control handler runs on a thread of its own in the parent. It reads the
// unpack directory (complete before the handler is registered) and the unpacking-started flag,
// sets the console-event flag and shares the child handle through the reference count below.
// Everything else belongs to the main thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "../platform/pal.h"
#include "../platform/text.h"

enum class role : std::uint8_t { parent, child };

// The launcher's command line as the runtime split it; argv[0] is read by {PROGRAM} and by the
// child launch, and the child hands both to run_code.
extern int launcher_argc;
extern char16_t** launcher_argv;

// The expansion of the unpack template, made absolute; complete before the console handler is
// registered, only read afterwards.
extern char16_t unpack_directory[path_capacity];

// The first payload record's target path, the library the child loads; empty until it is read.
extern char16_t entry_dll_path[path_capacity];

// Set just before the first record is read; tells cleanup to delete the unpack directory.
// Atomic: the console handler's thread reads it while the main thread unpacks.
extern std::atomic<bool> unpacking_started;

// Set by the console control handler as soon as an event that ends the run arrives, before its
// cleanup. From then on the parent's main thread writes no further record, starts no child and
// returns no status: the system's default handling of the event ends the process once the
// handler is done, and a child started now would outlive it with nobody to end it.
extern std::atomic<bool> console_event_arrived;

// Set by the handler once it is done with an event: console_child_status_stands tells whether
// the run ends with the child's own status (a child that ended by itself, within its grace or
// before the event; the handler then takes the event as handled) or as an interrupted process
// does (no child yet, or one that had to be terminated; the system's default handling follows).
extern std::atomic<bool> console_event_settled;
extern std::atomic<bool> console_child_status_stands;

// Set once the parent's child has been started.
extern std::atomic<bool> child_started;

// The group of the processes of a program that --exec started (pal::create_process_group), set
// once it runs: cleanup ends what is left of it before it removes the tree. Null otherwise.
extern std::atomic<pal::handle> program_group;

// If console_event_arrived is set, waits until the handler has settled the event; returns when
// the child's status stands, else waits until the process is ended. Returns at once otherwise.
void stop_after_console_event();

// True from just before the parent's check for a console event until the child's handle is
// published (or the child could not be started): the handler waits for it to be false, so that
// it never misses a child started by a check that came before the event.
extern std::atomic<bool> child_launching;

// The child process handle, shared by the main thread and the handler thread through a
// reference count: publish makes the main thread's reference, acquire adds one only while the
// count is above zero, and whoever releases the last reference closes the handle (exactly once).
// So no thread waits on, terminates or closes a handle another thread has already closed.
void publish_child_process(pal::handle process);   // the main thread's reference, after the start
pal::handle acquire_child_process();               // a reference, or null when the handle is gone
void release_child_process();                      // gives one reference back

// ---- the writer threads of the parallel unpacking ----------------------------------------------
// Only a launcher built with more than one unpack thread has them; the default has no thread.

// Writer threads of this run: 1 without the option (and in every child), else 2..64; set by
// the run sequence before the console handler is registered.
extern int unpack_threads;

// One lock and one condition for the main thread, the writers and the console handler; made
// by init_writers_sync before the console handler is registered, when unpack_threads > 1.
extern pal::lock writers_lock;
extern pal::condition writers_changed;   // woken on every change of the state below or a queue
// Each writer also waits on a condition of its own, woken for its pieces and by stop_writers;
// so does the thread that hashes the decoded stream.
inline constexpr int writer_limit = 64;
extern pal::condition writer_wakes[writer_limit];
extern pal::condition hasher_wake;
// Guarded by writers_lock:
extern int files_in_flight;    // files open for writing, and directory creations under way
extern bool writers_stopped;   // set once by stop_writers: nothing is opened or written after it

void init_writers_sync();

// With unpack_threads > 1: sets writers_stopped and waits until nothing is in flight, so that
// nothing is written below the unpack directory any more. Called by cleanup before it deletes.
void stop_writers();
// The liveness token of this run (see child/child.h): its path and handle, set by the parent's
// hold_run_token; null handle while none is held.
extern char16_t run_token_path[path_capacity];
extern std::atomic<pal::handle> held_run_token;

// Deletes this run's token, if it holds one (both threads, and a failure that took back the
// run's tree, may call it).
void release_run_token();

// ---- what a run wrote, and taking it back ------------------------------------------------------

// Set by the parent once it has made the unpack directory itself (a cached start: its staging
// directory, until the tree is committed); a failure from then on removes the tree again.
extern bool unpack_directory_created;

// The file the one-thread unpacking is writing, or null; closed before the tree is removed (an
// open file cannot be deleted on Windows).
extern pal::handle open_target_file;

// Removes the unpack directory and everything below it: with writer threads the files go on as
// many threads first; then the tree, with up to 20 retries 100 ms apart while something holds a
// file. The run's token goes once nothing of the tree is left; a tree that stays keeps it, so
// that a later run removes what is left. True when the tree is gone.
bool remove_run_tree();

// A parent's failure after its unpack directory was made: the progress window is closed, the
// open file is closed, the writers are stopped, and the tree and its token are removed, so that
// no failed run leaves anything behind. Nothing but the window when this process made no unpack
// directory (a child, or before the making).
void take_back_run();

// The user closed the progress window: take_back_run, then the exit with cancelled_status
// (launcher/progress.h), without a message.
[[noreturn]] void cancel_run();

// Whether the folder that holds the unpack directory, and every folder above it, can be
// changed by nobody but the user and the administrators (pal::check_trusted_path): so a tree
// made or found there stays what the launcher checked. False, with the first folder that is not
// so in `untrusted` (path_capacity units), when one can; true when one cannot be reached, which
// the operations that follow report with their own messages.
bool unpack_folder_trusted(char16_t* untrusted);

// The same, ending the run with "Error, unpack directory '...' is not private to this user."
// naming that folder (after taking back what the run wrote) when it fails.
void check_unpack_folder_trusted();

// take_back_run, then the report of platform/errors.h: fail, fail_with_code, fail_with_path.
[[noreturn]] void fail_run(const char* message);
[[noreturn]] void fail_run_with_code(const char* message, std::uint32_t code);
[[noreturn]] void fail_run_with_path(const char* format, const char16_t* path);

// The progress window of a launcher built with --progress: an unpacking that has not finished
// half a second after it began shows a window (natively a line on a terminal) whose bar follows
// the share of the payload read; it closes when the unpacking ends, whichever way it ends, and a
// window that the user closes cancels the run. Without the option nothing here runs beyond one
// load per step, and no thread, window or clock is touched.
//
// Threads: the main thread begins and advances it; end_progress may also come from the console
// handler's thread (cleanup), at any moment, and the window is then closed exactly once.
#pragma once

#include <atomic>
#include <cstdint>

inline constexpr std::uint64_t progress_delay_ms = 500;

// The launcher's status when the user closed the progress window (ERROR_CANCELLED).
inline constexpr int cancelled_status = 1223;

// True from begin_progress until end_progress (or until no window can be had) in a launcher
// built with --progress: the unpacking calls advance_progress only then.
extern std::atomic<bool> progress_tracking;

// The parent, as its unpacking begins: starts the delay's clock when the build asked for the
// window. Nothing otherwise, nor while an earlier call's window is still being tracked.
void begin_progress();

// One step of the unpacking, `done` bytes of `total` read (main thread): once the delay has
// passed, opens the window (a window the system cannot give lets the run go on without one),
// then shows the share read. False once the user has closed the window: the caller stops
// writing and cancels the run (cancel_run in state.h).
bool advance_progress(std::uint64_t done, std::uint64_t total);

// Closes the window if one is open, and stops the tracking; safe from any thread, and twice.
void end_progress();

// A few threads working through a stack of items that the work adds to as it goes (the
// directories of a tree being emptied), for the backends' parallel operations.
#pragma once

namespace pal {

using work_function = void (*)(void* item);

// Runs `work` on `root` and on every item handed on from it, on up to `threads` threads (the
// caller's among them); returns when all is done. One run at a time in the process.
void run_work(void* root, int threads, work_function work);

// From inside `work`: hands `item` to any thread of the run, or works it here at once when the
// stack of waiting items is full.
void hand_on_work(void* item);

}  // namespace pal

// The shared stack of run_work (work.h), under one lock.
#include "work.h"

#include "pal.h"

namespace pal {
namespace {

constexpr int thread_limit = 64;
constexpr int pending_limit = 256;

lock work_lock;
condition work_changed;
void* pending[pending_limit];
int pending_count = 0;
// Raised under the same lock hold that takes the item, so no thread sees an empty stack and 0 busy
// while work is still running.
int busy = 0;   // threads working an item
work_function current = nullptr;

void work_through(void*) {
    acquire_lock(&work_lock);
    for (;;) {
        while (pending_count == 0 && busy > 0) wait_condition(&work_changed, &work_lock);
        // Nothing pending and nobody busy: only running work hands items on, so none can follow.
        if (pending_count == 0) break;
        void* item = pending[--pending_count];
        ++busy;
        release_lock(&work_lock);
        current(item);
        acquire_lock(&work_lock);
        --busy;
        wake_all(&work_changed);
    }
    wake_all(&work_changed);
    release_lock(&work_lock);
}

}  // namespace

void hand_on_work(void* item) {
    acquire_lock(&work_lock);
    if (pending_count < pending_limit) {
        pending[pending_count++] = item;
        wake_all(&work_changed);
        release_lock(&work_lock);
        return;
    }
    // Stack full: the item runs nested in the caller's own, without the lock, since it may hand on
    // more.
    release_lock(&work_lock);
    current(item);
}

void run_work(void* root, int threads, work_function work) {
    init_lock(&work_lock);
    init_condition(&work_changed);
    current = work;
    // Stacked before helpers start; one finding no item and busy at 0 would leave at once.
    pending[0] = root;
    pending_count = 1;
    busy = 0;
    if (threads > thread_limit) threads = thread_limit;
    handle helpers[thread_limit];
    int started = 0;
    while (started + 1 < threads && (helpers[started] = start_thread(work_through, nullptr)) != nullptr) ++started;
    // With threads at 4, at most three helpers join the caller; if none starts, it works
    // everything alone.
    work_through(nullptr);
    for (int i = 0; i < started; ++i) join_thread(helpers[i]);
}

}  // namespace pal

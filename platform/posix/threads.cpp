// Threads, locks and conditions on the POSIX side: pthreads.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

#include "platform/pal.h"

namespace pal {
namespace {

// The pthread objects are built in place inside these storage bytes, so a platform with larger
// ones must fail to compile here.
static_assert(sizeof(pthread_mutex_t) <= sizeof(lock::storage) && alignof(pthread_mutex_t) <= 16);
static_assert(sizeof(pthread_cond_t) <= sizeof(condition::storage) && alignof(pthread_cond_t) <= 16);

pthread_mutex_t* mutex_of(lock* object) { return reinterpret_cast<pthread_mutex_t*>(object->storage); }
pthread_cond_t* cond_of(condition* object) { return reinterpret_cast<pthread_cond_t*>(object->storage); }

// Carries both values through the single pointer that pthread_create passes on.
struct start {
    thread_entry entry;
    void* argument;
};

// Owns the block from start_thread: it is copied and freed before the entry runs, so nothing leaks
// even if the entry never returns.
void* run_thread(void* raw) {
    start what = *static_cast<start*>(raw);
    std::free(raw);
    what.entry(what.argument);
    return nullptr;
}

}  // namespace

void init_lock(lock* object) { pthread_mutex_init(new (object->storage) pthread_mutex_t, nullptr); }
void acquire_lock(lock* object) { pthread_mutex_lock(mutex_of(object)); }
void release_lock(lock* object) { pthread_mutex_unlock(mutex_of(object)); }
void init_condition(condition* object) { pthread_cond_init(new (object->storage) pthread_cond_t, nullptr); }
// The caller must hold the lock; it is released while waiting and held again on return. Wakeups
// can be spurious, so recheck the awaited state in a loop.
void wait_condition(condition* object, lock* held) { pthread_cond_wait(cond_of(object), mutex_of(held)); }
void wake_all(condition* object) { pthread_cond_broadcast(cond_of(object)); }

handle start_thread(thread_entry entry, void* argument) {
    auto* what = static_cast<start*>(std::malloc(sizeof(start)));
    if (what == nullptr) return nullptr;
    *what = start{entry, argument};
    auto* thread = static_cast<pthread_t*>(std::malloc(sizeof(pthread_t)));
    // On failure no thread has taken over the start block, so both blocks are freed here.
    if (thread == nullptr || pthread_create(thread, nullptr, run_thread, what) != 0) {
        std::free(thread);
        std::free(what);
        return nullptr;
    }
    return thread;
}

// Call once per handle, since it also frees the handle's memory.
void join_thread(handle thread) {
    auto* id = static_cast<pthread_t*>(thread);
    pthread_join(*id, nullptr);
    std::free(id);
}

std::uint32_t processor_count() {
    cpu_set_t set;
    // Counts the processors this thread may run on: pinned to 2 of 16, it gives 2.
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<std::uint32_t>(CPU_COUNT(&set));
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<std::uint32_t>(n) : 1;
}

}  // namespace pal

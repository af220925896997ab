// Threads, locks and conditions on Windows: slim reader/writer locks taken exclusively,
// condition variables and CreateThread.
#include "win32.h"

#include <new>

namespace pal {
namespace {

// The system's objects live inside the portable types' storage, so the build must stop if that is
// too small.
static_assert(sizeof(SRWLOCK) <= sizeof(lock::storage));
static_assert(sizeof(CONDITION_VARIABLE) <= sizeof(condition::storage));

SRWLOCK* srw_of(lock* object) { return reinterpret_cast<SRWLOCK*>(object->storage); }
CONDITION_VARIABLE* cv_of(condition* object) { return reinterpret_cast<CONDITION_VARIABLE*>(object->storage); }

// Carries the entry and its argument on the heap, because start_thread may return before the new
// thread reads them.
struct start {
    thread_entry entry;
    void* argument;
};

DWORD WINAPI run_thread(void* raw) {
    // Copied and freed before the entry runs, so the block is released even if the entry never
    // returns.
    start what = *static_cast<start*>(raw);
    HeapFree(GetProcessHeap(), 0, raw);
    what.entry(what.argument);
    return 0;
}

}  // namespace

// Must run before the lock's first use. Slim locks need no cleanup, hence no counterpart.
void init_lock(lock* object) { InitializeSRWLock(new (object->storage) SRWLOCK); }
void acquire_lock(lock* object) { AcquireSRWLockExclusive(srw_of(object)); }
void release_lock(lock* object) { ReleaseSRWLockExclusive(srw_of(object)); }
void init_condition(condition* object) { InitializeConditionVariable(new (object->storage) CONDITION_VARIABLE); }
// The caller must hold the lock. Wakes can be spurious, so test the awaited state again in a loop.
void wait_condition(condition* object, lock* held) { SleepConditionVariableSRW(cv_of(object), srw_of(held), INFINITE, 0); }
void wake_all(condition* object) { WakeAllConditionVariable(cv_of(object)); }

handle start_thread(thread_entry entry, void* argument) {
    auto* what = static_cast<start*>(HeapAlloc(GetProcessHeap(), 0, sizeof(start)));
    if (what == nullptr) return nullptr;
    *what = start{entry, argument};
    HANDLE thread = CreateThread(nullptr, 0, run_thread, what, 0, nullptr);
    if (thread == nullptr) {
        // No thread took over the block, so it is freed here.
        HeapFree(GetProcessHeap(), 0, what);
        return nullptr;
    }
    return thread;
}

// Closes the handle too, so join each thread once only.
void join_thread(handle thread) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}

std::uint32_t processor_count() {
    DWORD_PTR process_mask = 0, system_mask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0) {
        std::uint32_t n = 0;
        // Each step clears the lowest set bit, so n counts the processors allowed: 1011, 1010,
        // 1000, 0 gives 3.
        for (; process_mask != 0; process_mask &= process_mask - 1) ++n;
        return n;
    }
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

}  // namespace pal

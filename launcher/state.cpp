// The process-wide state of one run, defined in one place (declared in state.h).
#include "state.h"

int launcher_argc = 0;
char16_t** launcher_argv = nullptr;
char16_t unpack_directory[path_capacity];
char16_t entry_dll_path[path_capacity];
std::atomic<bool> unpacking_started{false};
std::atomic<bool> console_event_arrived{false};
std::atomic<bool> child_launching{false};
std::atomic<bool> console_event_settled{false};
std::atomic<bool> console_child_status_stands{false};
std::atomic<bool> child_started{false};

int unpack_threads = 1;
pal::lock writers_lock;
pal::condition writers_changed;
pal::condition writer_wakes[writer_limit];
pal::condition hasher_wake;
int files_in_flight = 0;
bool writers_stopped = false;

void init_writers_sync() {
    pal::init_lock(&writers_lock);
    pal::init_condition(&writers_changed);
    for (pal::condition& wake : writer_wakes) pal::init_condition(&wake);
    pal::init_condition(&hasher_wake);
}

void stop_writers() {
    if (unpack_threads <= 1) return;
    pal::acquire_lock(&writers_lock);
    writers_stopped = true;
    pal::wake_all(&writers_changed);
    for (pal::condition& wake : writer_wakes) pal::wake_all(&wake);
    pal::wake_all(&hasher_wake);
    while (files_in_flight > 0) pal::wait_condition(&writers_changed, &writers_lock);
    pal::release_lock(&writers_lock);
}

void stop_after_console_event() {
    if (!console_event_arrived) return;
    while (!console_event_settled) pal::sleep(1);
    if (console_child_status_stands) return;
    for (;;) pal::sleep(pal::infinite);
}

// The child process handle and who may use it.
//
// The main thread waits on the handle and reads the exit code; the console control handler,
// on a thread of its own, may wait on it, terminate the child and close it at any moment. A
// reference count keeps either thread from touching a handle the other has closed:
//   - publish stores the handle, then sets the count to 1: the main thread's reference;
//   - acquire adds a reference only while the count is above 0, then reads the handle;
//   - release takes one away; the thread that brings the count to 0 closes the handle and
//     clears it. Once at 0 the count stays there, so no reference can be taken any more.

namespace {

std::atomic<pal::handle> child_process{nullptr};
std::atomic<int> references{0};

}  // namespace

void publish_child_process(pal::handle process) {
    child_process.store(process, std::memory_order_release);
    references.store(1, std::memory_order_release);
}

pal::handle acquire_child_process() {
    int count = references.load(std::memory_order_acquire);
    while (count > 0) {
        if (references.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel,
                                             std::memory_order_acquire))
            return child_process.load(std::memory_order_acquire);
    }
    return nullptr;
}

void release_child_process() {
    int count = references.load(std::memory_order_acquire);
    while (count > 0) {
        if (references.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
            if (count == 1) {
                pal::handle process = child_process.exchange(nullptr, std::memory_order_acq_rel);
                if (process != nullptr) pal::close_handle(process);
            }
            return;
        }
    }
    // A release without a reference: nothing to give back, and nothing is closed twice.
}

char16_t run_token_path[path_capacity];
std::atomic<pal::handle> held_run_token{nullptr};

void release_run_token() {
    pal::handle token = held_run_token;
    if (token != nullptr) pal::delete_run_token(token, run_token_path);
}

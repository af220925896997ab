// The process-wide state of one run, defined in one place (declared in state.h).
#include "state.h"

#include "../platform/errors.h"
#include "progress.h"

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
std::atomic<pal::handle> program_group{nullptr};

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

bool unpack_directory_created = false;
pal::handle open_target_file = nullptr;

namespace {

constexpr int deletion_retries = 20;
constexpr std::uint32_t retry_pause_ms = 100;

bool directory_exists(const char16_t* path) {
    std::uint32_t attributes = pal::get_file_attributes(path);
    return attributes != pal::invalid_file_attributes && (attributes & pal::file_attribute_directory) != 0;
}

}  // namespace

bool remove_run_tree() {
    stop_writers();
    // With writer threads the files go on as many threads first; the tree's removal below
    // takes what is left (the directories, anything held) with its retries.
    if (unpack_threads > 1) pal::delete_files_below(unpack_directory, unpack_threads);

    // Both threads may remove at the same time; each walk deletes what it finds.
    bool removed = pal::remove_tree(unpack_directory);
    for (int attempt = 0; !removed && attempt < deletion_retries; ++attempt) {
        if (!directory_exists(unpack_directory)) {
            removed = true;
            break;
        }
        pal::sleep(retry_pause_ms);
        removed = pal::remove_tree(unpack_directory);
    }
    // What is left (a file held open) stays with its token, so that a later run removes it.
    if (removed) release_run_token();
    return removed;
}

void take_back_run() {
    end_progress();
    if (open_target_file != nullptr) {
        pal::close_handle(open_target_file);
        open_target_file = nullptr;
    }
    if (!unpack_directory_created) return;
    unpack_directory_created = false;
    remove_run_tree();
}

void cancel_run() {
    take_back_run();
    pal::exit_process(cancelled_status);
}

void fail_run(const char* message) {
    take_back_run();
    fail(message);
}

void fail_run_with_code(const char* message, std::uint32_t code) {
    take_back_run();
    fail_with_code(message, code);
}

void fail_run_with_path(const char* format, const char16_t* path) {
    take_back_run();
    fail_with_path(format, path);
}

bool unpack_folder_trusted(char16_t* untrusted) {
    static char16_t folder[path_capacity];
    text_copy(folder, path_capacity, unpack_directory);
    std::ptrdiff_t last = text_find_last(folder, u'\\');
    if (last < 0) return true;
    // The root itself: "C:\" or "\".
    folder[last == 0 || folder[last - 1] == u':' ? last + 1 : last] = 0;
    if (pal::check_trusted_path(folder, untrusted, path_capacity)) return true;
    return pal::get_last_error() != pal::error_access_denied;
}

void check_unpack_folder_trusted() {
    static char16_t untrusted[path_capacity];
    if (!unpack_folder_trusted(untrusted)) fail_run_with_path(msg_not_private, untrusted);
}

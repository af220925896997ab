// Processes on the POSIX side: handle records, start, waits, exit codes, termination, and the
// lookups of the own and other processes' images.
#include "posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// Stands in for the Windows process calls with posix_spawn, waitid, pidfds and /proc. Starting or
// opening a process makes a heap record, and its address with the low bit set is the handle that
// later calls turn back into the record. Waiting and asking for an exit code look at the process
// without reaping it, so both can be repeated; closing the handle takes the status of a child that
// has ended. Process groups have no object of their own: they rest on this process being a
// subreaper and on scans of its descendants, which also reap ended orphans that no open record
// tracks.
extern char** environ;

namespace pal::os {
namespace {

// Marks a block as a process record; record_of compares it before it accepts a handle.
constexpr std::uint32_t process_magic = 0x50524F43;

// Shared between threads without a lock: the plain fields are filled in before the record is
// listed and stay as they are, and what changes later is atomic.
struct process_record {
    std::uint32_t magic;
    pid_t pid;
    int pidfd;                             // -1 where pidfd_open is missing
    bool own_child;                        // waitid works on it
    // Set once, by the first close_handle; the calls that take a process handle then treat it as
    // invalid.
    std::atomic<bool> closed;
    std::atomic<bool> terminated;          // terminate_process sent SIGKILL
    std::atomic<std::uint32_t> terminate_code;
    process_record* next;                  // every record stays listed, closed ones included
};

std::atomic<process_record*> all_records{nullptr};

// The low bit tells the two kinds of handle apart: malloc's alignment leaves it free in a record's
// address, while descriptor handles are even. A record at 0x1000 has the handle 0x1001, and
// descriptor 3 has the handle 8, which gives null here. Null and the invalid handle are ruled out
// before anything is read through the address.
process_record* record_of(handle object) {
    auto bits = reinterpret_cast<std::uintptr_t>(object);
    if (!object || object == invalid_handle() || !(bits & 1)) return nullptr;
    auto* record = reinterpret_cast<process_record*>(bits & ~std::uintptr_t{1});
    return record->magic == process_magic ? record : nullptr;
}

handle handle_of(process_record* record) {
    return reinterpret_cast<handle>(reinterpret_cast<std::uintptr_t>(record) | 1);
}

// A pidfd goes on meaning the same process even when its id is used again, and poll can wait on
// it. Any failure gives -1, and the callers then fall back on the process id.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    long fd = syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) return static_cast<int>(fd);
#endif
    (void)pid;
    return -1;
}

// Null when the heap is exhausted; the process itself is not touched, so the caller decides what
// becomes of it.
process_record* new_record(pid_t pid, bool own_child) {
    void* block = std::malloc(sizeof(process_record));
    if (!block) return nullptr;
    auto* record = new (block) process_record{};
    record->magic = process_magic;
    record->pid = pid;
    record->pidfd = open_pidfd(pid);
    record->own_child = own_child;
    record->next = all_records.load();
    // Puts the record at the head of the list. When another thread was faster, the failed exchange
    // writes the new head into record->next, so the loop needs no body.
    while (!all_records.compare_exchange_weak(record->next, record)) {
    }
    return record;
}

// The state letter of /proc/<pid>/stat, 0 when there is no such process.
char process_state(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* file = std::fopen(path, "re");
    if (!file) return 0;
    char text[512];
    std::size_t n = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[n] = 0;
    // The name in parentheses may itself hold parentheses and spaces, so the last one counts: in
    // "42 (a) b) S 1" the state is S, two characters after it.
    const char* close = std::strrchr(text, ')');
    return close && close[1] == ' ' ? close[2] : 0;
}

// With unknown the query itself failed, and the last error is already set.
enum class run_state { running, exited, unknown };

// Whether the process has ended, and with which Windows-style exit code.
run_state query_process(process_record* record, std::uint32_t* code) {
    // WNOWAIT leaves the ended child as a zombie: its status can be asked for again, and its id
    // cannot pass to another process before the status is taken.
    if (record->own_child) {
        siginfo_t info;
        // With WNOHANG, waitid also succeeds while the child still runs; a si_pid that stays 0 is
        // what tells this case apart.
        std::memset(&info, 0, sizeof info);
        if (waitid(P_PID, static_cast<id_t>(record->pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            set_errno_error(errno);
            return run_state::unknown;
        }
        if (info.si_pid == 0) return run_state::running;
        // A child that exits with 3 gives 3, and one ended by signal 11 gives 128 + 11 = 139. A
        // SIGKILL gives the code passed to terminate_process if that call was made, else 137.
        if (info.si_code == CLD_EXITED) {
            *code = static_cast<std::uint32_t>(info.si_status);
        } else if (info.si_status == SIGKILL && record->terminated.load()) {
            *code = record->terminate_code.load();
        } else {
            *code = 128 + static_cast<std::uint32_t>(info.si_status);
        }
        return run_state::exited;
    }
    // A pidfd becomes readable when its process ends. It carries no exit status, so *code keeps
    // the caller's value here.
    if (record->pidfd >= 0) {
        pollfd p{record->pidfd, POLLIN, 0};
        int n = poll(&p, 1, 0);
        if (n < 0) {
            set_errno_error(errno);
            return run_state::unknown;
        }
        return n == 0 ? run_state::running : run_state::exited;
    }
    char state = process_state(record->pid);
    return state == 0 || state == 'Z' || state == 'X' ? run_state::exited : run_state::running;
}

// Counted on the monotonic clock, so that setting the system time neither shortens nor stretches a
// wait.
std::int64_t monotonic_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

void sleep_ms(std::uint32_t milliseconds) {
    timespec left{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>(milliseconds % 1000) * 1000000L};
    // An interrupted nanosleep writes the time still to go into left, so the next round sleeps
    // just the rest.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

std::uint32_t get_current_process_id() {
    return static_cast<std::uint32_t>(getpid());
}

std::uint32_t get_module_file_name(char16_t* buffer, std::uint32_t size) {
    char* target = read_link("/proc/self/exe");
    if (!target) return 0;
    std::size_t n = 0;
    char16_t* wide = to_utf16(target, true, &n);
    std::free(target);
    if (!wide) return 0;
    std::uint32_t result;
    // A path of 10 units needs a size of 11. With size 10 the last branch copies 9 units and the
    // terminator and returns 10; a result equal to size thus means that the path was cut.
    if (size == 0) {
        set_error(error_insufficient_buffer);
        result = 0;
    } else if (n < size) {
        std::memcpy(buffer, wide, (n + 1) * sizeof(char16_t));
        result = static_cast<std::uint32_t>(n);
    } else {   // cut short to size - 1 units and the terminator, as Windows does
        std::memcpy(buffer, wide, (size - 1) * sizeof(char16_t));
        buffer[size - 1] = 0;
        set_error(error_insufficient_buffer);
        result = size;
    }
    std::free(wide);
    return result;
}

handle get_std_handle(std::int32_t which) {
    int fd = which == std_input_handle ? 0 : which == std_output_handle ? 1 : which == std_error_handle ? 2 : -1;
    if (fd < 0) {
        set_error(error_invalid_handle);
        return invalid_handle();
    }
    // A standard descriptor that is closed gives null without an error, as distinct from the
    // invalid handle for an unknown `which`.
    return fcntl(fd, F_GETFD) == -1 ? nullptr : pal_unix_fd_handle(fd);
}

// Fills *info only on success; the process handle in it is then the caller's to close. Failures
// after the command line is split run through the same cleanup below.
bool create_process(const char16_t* application, char16_t* command_line, bool inherit_handles,
                    std::uint32_t creation_flags, const startup_info* startup,
                    process_information* info) {
    (void)inherit_handles;
    (void)creation_flags;
    if (!application || !command_line || !info) {
        set_error(error_invalid_parameter);
        return false;
    }
    int argc = 0;
    char16_t** wide_argv = pal::command_line_to_argv(command_line, &argc);
    if (!wide_argv) return false;
    char* program = to_utf8(application, true);
    // calloc leaves the entry after the last argument null, as posix_spawn needs it, and also the
    // entries not reached when a copy fails, so that all of them can be freed alike.
    auto** argv = static_cast<char**>(std::calloc(static_cast<std::size_t>(argc) + 1, sizeof(char*)));
    bool ready = program && argv;
    // Argument 0 names the program: the child sees it as a path of this system.
    for (int i = 0; ready && i < argc; ++i) ready = (argv[i] = to_utf8(wide_argv[i], i == 0)) != nullptr;

    // The standard handles go to 0, 1 and 2 through copies above them, so that any mapping
    // (even a swap of 1 and 2) works; the copies are close-on-exec and vanish in the child.
    int copies[3] = {-1, -1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    if (ready && startup && (startup->flags & startf_usestdhandles)) {
        handle std_handles[3] = {startup->std_input, startup->std_output, startup->std_error};
        for (int i = 0; i < 3; ++i) {
            int fd = pal_unix_handle_fd(std_handles[i]);
            if (fd < 0) continue;   // null or invalid: the child keeps what it inherits
            // The lower bound of 3 keeps a copy out of 0 to 2, where a dup2 for another handle
            // would overwrite it. The descriptors that dup2 makes are not close-on-exec, so the
            // child keeps them.
            copies[i] = fcntl(fd, F_DUPFD_CLOEXEC, 3);
            if (copies[i] >= 0) posix_spawn_file_actions_adddup2(&actions, copies[i], i);
        }
    }
    sigset_t signals;
    sigfillset(&signals);
    // The actions of SIGKILL and SIGSTOP cannot be changed, so they stay out of the set to be
    // reset.
    sigdelset(&signals, SIGKILL);
    sigdelset(&signals, SIGSTOP);
    // An ignored SIGINT stays ignored in the child, as a Windows child inherits the caller's
    // Ctrl+C-ignore attribute; every other signal starts at its default.
    struct sigaction interrupt;
    if (sigaction(SIGINT, nullptr, &interrupt) == 0 && interrupt.sa_handler == SIG_IGN) sigdelset(&signals, SIGINT);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    // The attributes hold their own copy of the first set, so the variable can serve again. The
    // empty mask lets the child start with no signal blocked, whatever this thread blocks.
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    // Without these flags posix_spawn would ignore both sets.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    // posix_spawn returns its error instead of setting errno; a copy that failed above is reported
    // the same way, as ENOMEM.
    int error = ready ? posix_spawn(&pid, program, &actions, &attributes, argv, environ) : ENOMEM;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    for (int copy : copies)
        if (copy >= 0) close(copy);
    for (int i = 0; argv && i < argc; ++i) std::free(argv[i]);
    std::free(argv);
    std::free(wide_argv);
    bool ok = false;
    if (error != 0) {
        if (error == ENOENT && program) set_error(not_found_code(program));
        else set_errno_error(error);
    } else if (process_record* record = new_record(pid, true)) {
        info->process = handle_of(record);
        // There is no handle for a thread; the id given below is the process id, which on Linux is
        // also the id of the main thread.
        info->thread = nullptr;
        info->process_id = static_cast<std::uint32_t>(pid);
        info->thread_id = static_cast<std::uint32_t>(pid);
        ok = true;
    } else {   // started, but without a record: the caller cannot wait, so it is not left running
        kill(pid, SIGKILL);
        // Takes the killed child's status at once, since no record is left through which it could
        // be reaped later.
        waitpid(pid, nullptr, 0);
        set_error(error_not_enough_memory);
    }
    std::free(program);
    return ok;
}

// Leaves the child unreaped, so the exit code can still be read after the wait. With 0
// milliseconds it looks once and returns.
std::uint32_t wait_for_single_object(handle object, std::uint32_t milliseconds) {
    process_record* record = record_of(object);
    if (!record || record->closed.load()) {
        set_error(error_invalid_handle);
        return wait_failed;
    }
    // -1 stands for no deadline. A fixed deadline lets each round work out what is left, so
    // interruptions do not lengthen the wait.
    std::int64_t deadline = milliseconds == infinite ? -1 : monotonic_ms() + milliseconds;
    for (;;) {
        std::int64_t left = deadline < 0 ? -1 : deadline - monotonic_ms();
        if (left < 0 && deadline >= 0) left = 0;
        if (record->pidfd >= 0) {
            pollfd p{record->pidfd, POLLIN, 0};
            // poll takes an int, so a longer wait goes in parts: 3000000000 ms starts with
            // 2147483647 and leaves about 852516353 for the next round.
            int n = poll(&p, 1, left < 0 ? -1 : left > INT_MAX ? INT_MAX : static_cast<int>(left));
            if (n > 0) return wait_object_0;
            if (n < 0 && errno != EINTR) {
                set_errno_error(errno);
                return wait_failed;
            }
            // A timeout counts only when poll was given all the time left; after a shortened part,
            // or a signal, the loop goes round again.
            if (n == 0 && left >= 0 && left <= INT_MAX) return wait_timeout;
            continue;
        }
        // Without a pidfd the state is asked for every millisecond. The query comes before the
        // check of the time, so a process that has already ended is noticed even with a timeout of
        // 0.
        std::uint32_t code = 0;
        run_state state = query_process(record, &code);
        if (state == run_state::exited) return wait_object_0;
        if (state == run_state::unknown) return wait_failed;
        if (left == 0) return wait_timeout;
        sleep_ms(1);
    }
}

bool get_exit_code_process(handle process, std::uint32_t* exit_code) {
    process_record* record = record_of(process);
    if (!record || record->closed.load() || !exit_code) {
        set_error(error_invalid_handle);
        return false;
    }
    std::uint32_t code = 0;
    switch (query_process(record, &code)) {
    case run_state::running:
        *exit_code = still_active;
        return true;
    case run_state::exited:
        if (!record->own_child) {   // another process's status cannot be read here
            set_error(error_access_denied);
            return false;
        }
        *exit_code = code;
        return true;
    // The failed query has already set the error.
    default:
        return false;
    }
}

// Returns once the signal is sent, not once the process has ended; a caller that needs the end
// must wait on the handle.
bool terminate_process(handle process, std::uint32_t exit_code) {
    process_record* record = record_of(process);
    if (!record || record->closed.load()) {
        set_error(error_invalid_handle);
        return false;
    }
    std::uint32_t code = 0;
    if (query_process(record, &code) != run_state::running) {   // Windows refuses an ended process
        set_error(error_access_denied);
        return false;
    }
    // Both are stored before the signal goes out, and the code before the flag: whoever sees the
    // child dead and the flag set also finds the code that belongs to it.
    record->terminate_code.store(exit_code);
    record->terminated.store(true);
    int result = -1;
#ifdef SYS_pidfd_send_signal
    // Signalling through the pidfd cannot hit another process that was given the same id. Where
    // the call is missing or fails, kill by id follows.
    if (record->pidfd >= 0) result = static_cast<int>(syscall(SYS_pidfd_send_signal, record->pidfd, SIGKILL, nullptr, 0));
#endif
    if (result != 0) result = kill(record->pid, SIGKILL);
    if (result != 0) {
        set_errno_error(errno);
        return false;
    }
    return true;
}

// The signal that ended a child, without reaping it; 0 when there is none to tell, which covers a
// running child, a normal exit, a process that is not a child and a bad handle. A child ended by
// signal 11 gives 11 here and 139 as its exit code.
std::uint32_t get_exit_signal(handle process) {
    process_record* record = record_of(process);
    if (!record || record->closed.load() || !record->own_child) return 0;
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (waitid(P_PID, static_cast<id_t>(record->pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0)
        return 0;
    if (info.si_code != CLD_KILLED && info.si_code != CLD_DUMPED) return 0;
    // The SIGKILL of terminate_process is no signal of the child's: its code stands for it.
    if (info.si_status == SIGKILL && record->terminated.load()) return 0;
    return static_cast<std::uint32_t>(info.si_status);
}

int process_id_of(handle process) {
    process_record* record = record_of(process);
    return record && !record->closed.load() ? static_cast<int>(record->pid) : -1;
}

// Takes both kinds of handle. Closing a process handle does not end the process.
bool close_handle(handle object) {
    int fd = pal_unix_handle_fd(object);
    if (fd >= 0) {
        if (close(fd) != 0) {
            set_errno_error(errno);
            return false;
        }
        return true;
    }
    process_record* record = record_of(object);
    // The exchange lets just one of several closers go on; the others get an invalid handle, so
    // the pidfd is closed once.
    if (!record || record->closed.exchange(true)) {
        set_error(error_invalid_handle);
        return false;
    }
    std::uint32_t code = 0;
    // A child still running is not waited for. With its record closed, tracked no longer claims
    // it, so process_group_active can reap it after it ends.
    if (record->own_child && query_process(record, &code) == run_state::exited)
        waitpid(record->pid, nullptr, WNOHANG);
    if (record->pidfd >= 0) close(record->pidfd);
    return true;   // the record stays: see pal.unix.h
}

// ---- other processes --------------------------------------------------------------------------

handle open_process(std::uint32_t desired_access, bool inherit_handle, std::uint32_t process_id) {
    (void)inherit_handle;
    // A larger id would not fit pid_t, and kill takes 0 and negative values for whole groups of
    // processes.
    if (process_id == 0 || process_id > INT_MAX) {
        set_error(error_invalid_parameter);
        return nullptr;
    }
    auto pid = static_cast<pid_t>(process_id);
    char state = process_state(pid);
    // A zombie counts as gone, though its id is still taken.
    if (state == 0 || state == 'Z' || state == 'X') {
        set_error(error_invalid_parameter);
        return nullptr;
    }
    if (desired_access & (process_query_information | process_vm_read)) {
        char link[64];
        std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
        char target[8];
        // Only the permission matters, so the short buffer may cut the path. Other failures, such
        // as a process without an image, do not refuse the handle.
        if (readlink(link, target, sizeof target) < 0 && (errno == EACCES || errno == EPERM)) {
            set_error(error_access_denied);
            return nullptr;
        }
    }
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    // waitid fails for a process that is not a child of this one, which makes it the test. A child
    // opened again by its id thus gets a record that can read its exit code.
    bool own_child = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
    process_record* record = new_record(pid, own_child);
    if (!record) {
        set_error(error_not_enough_memory);
        return nullptr;
    }
    return handle_of(record);
}

std::uint32_t get_module_file_name_ex(handle process, char16_t* buffer, std::uint32_t size) {
    process_record* record = record_of(process);
    if (!record || record->closed.load()) {
        set_error(error_invalid_handle);
        return 0;
    }
    std::uint32_t code = 0;
    // A size of 0 has to stop here, because size - 1 below would wrap around.
    if (query_process(record, &code) != run_state::running || size == 0) {
        set_error(size == 0 ? error_insufficient_buffer : error_access_denied);
        return 0;
    }
    char link[64];
    std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(record->pid));
    char* target = read_link(link);
    if (!target) return 0;
    std::size_t n = 0;
    char16_t* wide = to_utf16(target, true, &n);
    std::free(target);
    if (!wide) return 0;
    // Cuts a long path without an error, unlike get_module_file_name: 10 units into a size of 8
    // give 7 units, the terminator and the result 7.
    if (n > size - 1) n = size - 1;
    std::memcpy(buffer, wide, n * sizeof(char16_t));
    buffer[n] = 0;
    std::free(wide);
    return static_cast<std::uint32_t>(n);
}

bool get_process_start_time(std::uint32_t process_id, std::uint64_t* file_time) {
    if (process_id == 0 || process_id > INT_MAX) {
        set_error(error_invalid_parameter);
        return false;
    }
    // Field 22 of /proc/PID/stat, after the parenthesised name (which may hold anything): the
    // start in clock ticks since boot; /proc/stat's btime: the boot in seconds since 1970.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/stat", static_cast<unsigned>(process_id));
    char text[1024];
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    ssize_t n = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
    if (fd >= 0) close(fd);
    if (n <= 0) {
        set_error(error_invalid_parameter);
        return false;
    }
    text[n] = 0;
    const char* p = std::strrchr(text, ')');
    unsigned long long ticks = 0;
    // Each step moves to the space before the next field. The first reaches field 3, and after 20
    // steps p stands before field 22; a line with fewer fields ends with null.
    for (int field = 2; p != nullptr && field < 22; ++field) p = std::strchr(p + 1, ' ');
    if (p == nullptr || std::sscanf(p + 1, "%llu", &ticks) != 1) {
        set_error(error_invalid_parameter);
        return false;
    }
    fd = open("/proc/stat", O_RDONLY | O_CLOEXEC);
    // Static, to keep 64 KiB off the stack.
    static char stat[65536];
    n = fd >= 0 ? read(fd, stat, sizeof stat - 1) : -1;
    if (fd >= 0) close(fd);
    // The text is terminated before it is searched. The newline in the pattern ties the key to the
    // start of a line, and the 7 added below skips the newline, the key and its space.
    const char* boot = n > 0 ? (stat[n] = 0, std::strstr(stat, "\nbtime ")) : nullptr;
    unsigned long long boot_seconds = 0;
    long tick_rate = sysconf(_SC_CLK_TCK);
    if (boot == nullptr || std::sscanf(boot + 7, "%llu", &boot_seconds) != 1 || tick_rate <= 0) {
        set_error(error_invalid_parameter);
        return false;
    }
    // FILETIME counts units of 100 ns, 10000000 to the second. At 100 ticks a second one tick is
    // 100000 units, so 250 ticks add 25000000, or 2.5 seconds after the boot.
    constexpr std::uint64_t unix_epoch = 116444736000000000ull;   // 1970 in FILETIME units
    *file_time = unix_epoch + boot_seconds * 10000000ull + ticks * (10000000ull / static_cast<std::uint64_t>(tick_rate));
    return true;
}

namespace {

// The processes descended from this one, from /proc, with their state: a zombie counts as ended.
struct descendant {
    pid_t pid;
    bool zombie;
};

// Takes one snapshot of all processes with their parents, then picks from it those below this one,
// parents before their children. Returns how many it wrote, at most capacity, and 0 when /proc
// cannot be opened. The snapshot table is static, so calls must not overlap.
int descendants(descendant* out, int capacity) {
    struct entry {
        pid_t pid, parent;
        char state;
    };
    static entry all[32768];
    int count = 0;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return 0;
    while (dirent* d = readdir(proc)) {
        // Names that start with a digit from 1 to 9 are process ids; once the table is full, the
        // rest are passed over.
        if (d->d_name[0] < '1' || d->d_name[0] > '9' || count == 32768) continue;
        char path[64], text[512];
        std::snprintf(path, sizeof path, "/proc/%s/stat", d->d_name);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        // A process may end between the listing and this open, and is then left out.
        if (fd < 0) continue;
        ssize_t n = read(fd, text, sizeof text - 1);
        close(fd);
        if (n <= 0) continue;
        text[n] = 0;
        const char* p = std::strrchr(text, ')');
        int parent = 0;
        char state = 0;
        if (p == nullptr || std::sscanf(p + 1, " %c %d", &state, &parent) != 2) continue;
        all[count++] = {static_cast<pid_t>(std::atoi(d->d_name)), static_cast<pid_t>(parent), state};
    }
    closedir(proc);
    // Breadth first from this process.
    int found = 0;
    pid_t self = getpid();
    for (int i = 0; i < count && found < capacity; ++i)
        if (all[i].parent == self) out[found++] = {all[i].pid, all[i].state == 'Z'};
    // out is the result and the queue at once: found grows while k walks it. If this process is
    // 10, 11 its child and 12 the child of 11, the loop above finds 11 and k = 0 then adds 12.
    for (int k = 0; k < found; ++k)
        for (int i = 0; i < count && found < capacity; ++i)
            if (all[i].parent == out[k].pid) out[found++] = {all[i].pid, all[i].state == 'Z'};
    return found;
}

// Whether this process has a child now, as /proc/self/task/*/children says (each thread lists
// the children it started, zombies among them): 0 or 1, -1 when the system does not say. Every
// descendant of a subreaper descends from one of its children, so without one there is none,
// and the scan of every process can be spared.
int has_children() {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    int result = 0;
    while (dirent* d = readdir(tasks)) {
        if (d->d_name[0] < '1' || d->d_name[0] > '9') continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%s/children", d->d_name);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            // The callers take their short cut only on 0, so -1 leads them to the full scan.
            result = -1;
            break;
        }
        char first = 0;
        ssize_t n = read(fd, &first, 1);
        close(fd);
        // Nothing to read means that this thread has no children, and the next one is looked at.
        if (n != 0) {
            result = 1;   // a child, or a read that failed: look closer
            break;
        }
    }
    closedir(tasks);
    return result;
}

// Whether `pid` is a child that a handle record still tracks (its status is the record's to take).
bool tracked(pid_t pid) {
    // Needs no lock: records are added at the head and stay listed, so every next pointer remains
    // valid.
    for (process_record* r = all_records.load(); r != nullptr; r = r->next)
        if (r->pid == pid && r->own_child && !r->closed.load()) return true;
    return false;
}

// Only its address is used, as the handle of the group.
char group_token;

}  // namespace

handle create_process_group() {
    // Whatever the program starts and leaves behind becomes this process's child when it ends.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        set_errno_error(errno);
        return nullptr;
    }
    return &group_token;
}

// Nothing is noted down: a process belongs to the group by descending from this one.
bool add_to_process_group(handle group, const process_information* info) {
    (void)info;
    return group != nullptr;
}

// Not a mere question: each call also reaps ended orphans, which would otherwise stay as zombies.
bool process_group_active(handle group) {
    (void)group;
    if (has_children() == 0) return false;
    static descendant found[4096];
    int n = descendants(found, 4096);
    bool active = false;
    for (int i = 0; i < n; ++i) {
        // A zombie with an open record is left alone, since reaping it would make
        // get_exit_code_process fail. For one whose parent is another process, waitpid fails and
        // changes nothing.
        if (!found[i].zombie) active = true;
        else if (!tracked(found[i].pid)) waitpid(found[i].pid, nullptr, WNOHANG);   // an orphan that has ended
    }
    return active;
}

// Signals the processes of one snapshot and does not wait for them; process_group_active tells
// whether any are left.
void end_process_group(handle group, bool kill_them) {
    (void)group;
    if (has_children() == 0) return;
    static descendant found[4096];
    int n = descendants(found, 4096);
    for (int i = 0; i < n; ++i)
        if (!found[i].zombie) ::kill(found[i].pid, kill_them ? SIGKILL : SIGTERM);
}

bool get_parent_process_id(std::uint32_t* process_id) {
    *process_id = static_cast<std::uint32_t>(getppid());
    return true;
}

}  // namespace pal::os

// Adding 1 keeps descriptor 0 from becoming the null handle, and doubling keeps the low bit clear,
// which record_of needs set: 0 gives 2, and 3 gives 8.
pal::handle pal_unix_fd_handle(int fd) {
    return fd < 0 ? pal::invalid_handle() : reinterpret_cast<pal::handle>((static_cast<std::uintptr_t>(fd) + 1) * 2);
}

// The reverse: 8 / 2 - 1 = 3. Process handles have the low bit set and give -1, as do values
// beyond the range of int. Whether the descriptor is open is not checked.
int pal_unix_handle_fd(pal::handle object) {
    auto bits = reinterpret_cast<std::uintptr_t>(object);
    if (!object || object == pal::invalid_handle() || (bits & 1) || bits / 2 - 1 > INT_MAX) return -1;
    return static_cast<int>(bits / 2 - 1);
}

// Console control events on the POSIX side: SIGINT, SIGHUP and SIGTERM, written to a pipe by
// the signal handler with what the kernel says of their origin, and handed to the console
// handler on a thread of its own; and the passing of such a signal on to the child.
#include "posix.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace pal::os {
namespace {

std::atomic<console_handler> current_handler{nullptr};
pthread_mutex_t handler_lock = PTHREAD_MUTEX_INITIALIZER;
bool dispatcher_started = false;
int signal_pipe[2] = {-1, -1};
constexpr int handled_signals[] = {SIGINT, SIGHUP, SIGTERM};

// One signal as it arrived: its number, its si_code (SI_USER for kill, SI_KERNEL for a
// terminal's) and the sender's process id (0 when the kernel sent it).
struct arrival {
    int number;
    int code;
    int sender;
};

// The signal whose event the handler is taking, on the dispatcher's thread; number 0 elsewhere.
thread_local arrival in_hand{0, 0, 0};

void on_signal(int signal_number, siginfo_t* info, void*) {
    int saved = errno;
    arrival record{signal_number, info != nullptr ? info->si_code : SI_USER, info != nullptr ? info->si_pid : 0};
    // At most PIPE_BUF bytes: the record goes into the pipe whole or not at all.
    ssize_t ignored = write(signal_pipe[1], &record, sizeof record);
    (void)ignored;
    errno = saved;
}

std::uint32_t event_of(int signal_number) {
    if (signal_number == SIGINT) return ctrl_c_event;
    if (signal_number == SIGHUP) return ctrl_close_event;
    return ctrl_shutdown_event;
}

int signal_of(std::uint32_t event) {
    if (event == ctrl_c_event || event == ctrl_break_event) return SIGINT;
    if (event == ctrl_close_event) return SIGHUP;
    return SIGTERM;
}

// Hands each signal to the handler; when it does not take the event, the signal's
// default action ends the process, as Windows ends it after its handlers.
void* dispatch_signals(void*) {
    for (;;) {
        arrival record{};
        ssize_t n = read(signal_pipe[0], &record, sizeof record);
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof record)) return nullptr;
        int signal_number = record.number;
        console_handler routine = current_handler.load();
        in_hand = record;
        int handled = routine ? routine(event_of(signal_number)) : 0;
        in_hand = arrival{0, 0, 0};
        if (handled == 0) raise_with_default_action(signal_number);
    }
}

bool start_dispatcher() {
    if (dispatcher_started) return true;
    if (pipe2(signal_pipe, O_CLOEXEC) != 0) {
        set_errno_error(errno);
        return false;
    }
    fcntl(signal_pipe[1], F_SETFL, O_NONBLOCK);
    pthread_t thread;
    if (int error = pthread_create(&thread, nullptr, dispatch_signals, nullptr); error != 0) {
        close(signal_pipe[0]);
        close(signal_pipe[1]);
        signal_pipe[0] = signal_pipe[1] = -1;
        set_errno_error(error);
        return false;
    }
    pthread_detach(thread);
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = on_signal;
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    for (int signal_number : handled_signals) {
        // A signal ignored from the start stays ignored (nohup, a shell's background job), as
        // Windows calls no handler for Ctrl+C in a process started with Ctrl+C turned off.
        struct sigaction inherited;
        if (sigaction(signal_number, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
        sigaction(signal_number, &action, nullptr);
    }
    dispatcher_started = true;
    return true;
}

// Whether the signal `record` reached `child` as well as this process: a terminal sends its
// signals (Ctrl+C, a hangup when its session leader ends) from the kernel to the whole
// foreground process group, and the child in this process's group is part of it; a hangup
// that finds this process leading its session is sent to it alone. A signal the child sent
// itself reached it already, or was meant for this process and must not come back to it.
bool reached_child(const arrival& record, pid_t child, pid_t child_group) {
    if (record.sender == child) return true;
    if (record.code != SI_KERNEL || child_group != getpgrp()) return false;
    return !(record.number == SIGHUP && getsid(0) == getpid());
}

}  // namespace

bool set_console_ctrl_handler(console_handler routine, bool add) {
    if (!add) {   // the launcher keeps its handler for the life of the process
        set_error(error_invalid_parameter);
        return false;
    }
    if (!routine) return true;   // Ctrl+C ignoring has no stand-in here; the launcher never asks
    pthread_mutex_lock(&handler_lock);
    bool ok = start_dispatcher();
    if (ok) current_handler.store(routine);
    pthread_mutex_unlock(&handler_lock);
    return ok;
}

bool pass_console_event(handle process, std::uint32_t event) {
    pid_t child = process_id_of(process);
    if (child <= 0) {
        set_error(error_invalid_handle);
        return false;
    }
    arrival record = in_hand.number == signal_of(event) ? in_hand : arrival{signal_of(event), SI_USER, 0};
    pid_t child_group = getpgid(child);
    if (reached_child(record, child, child_group)) return true;
    // A child that leads a group of its own (not this process's) gets the signal with the
    // processes of that group; any other only for itself.
    bool own_group = child_group == child && child_group != getpgrp();
    if (kill(own_group ? -child : child, record.number) != 0) {
        set_errno_error(errno);
        return false;
    }
    return true;
}

}  // namespace pal::os

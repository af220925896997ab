// Console control events on the POSIX side: SIGINT, SIGHUP and SIGTERM, written to a pipe by
// the signal handler and handed to the console handler on a thread of its own.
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

void on_signal(int signal_number) {
    int saved = errno;
    unsigned char byte = static_cast<unsigned char>(signal_number);
    ssize_t ignored = write(signal_pipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

std::uint32_t event_of(int signal_number) {
    if (signal_number == SIGINT) return ctrl_c_event;
    if (signal_number == SIGHUP) return ctrl_close_event;
    return ctrl_shutdown_event;
}

// Hands each signal to the handler; when it does not take the event, the signal's
// default action ends the process, as Windows ends it after its handlers.
void* dispatch_signals(void*) {
    for (;;) {
        unsigned char byte = 0;
        ssize_t n = read(signal_pipe[0], &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1) return nullptr;
        int signal_number = byte;
        console_handler routine = current_handler.load();
        if (!routine || routine(event_of(signal_number)) == 0) {
            struct sigaction action;
            std::memset(&action, 0, sizeof action);
            action.sa_handler = SIG_DFL;
            sigemptyset(&action.sa_mask);
            sigaction(signal_number, &action, nullptr);
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, signal_number);
            pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
            kill(getpid(), signal_number);
        }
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
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESTART;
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

}  // namespace pal::os

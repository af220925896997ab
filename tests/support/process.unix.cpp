// Running programs for the tests on Linux: posix_spawn with pipes for the three standard streams
// (or a pseudo-terminal for standard input), an edited copy of the environment, and a process
// group of its own (a session, with the terminal) so that a timeout ends the program together
// with every process it started.
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

// Starts a program as a child in its own process group and gathers its output and exit state.
// start_program connects three pipes, spawns the child and gives the parent's pipe ends to three
// threads: two drain output, one feeds input. The returned handle is a pointer to the heap object
// those threads share. wait_program polls for the exit until a deadline set at the start, joins
// the threads, builds the result and deletes that object, so a handle is waited for once and is of
// no use to the other functions afterwards.
extern char** environ;

namespace test {
namespace {

struct started {
    pid_t pid = -1;
    int terminal = -1;   // the pseudo-terminal's controlling side, with options.terminal
    std::thread out_reader, err_reader, in_writer;
    // One count for each drain thread, so wait_program can poll for the end of both streams and
    // give up at the deadline, which a plain join could not do.
    std::atomic<int> readers_running{2};
    std::string out, err;
    std::chrono::steady_clock::time_point deadline;
};

// Each output stream has its own thread, because a program blocks once a pipe that nobody reads is
// full. End of file comes only when every process holding the write end has closed it.
void drain(int fd, std::string* into, std::atomic<int>* running) {
    char chunk[4096];
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        into->append(chunk, static_cast<std::size_t>(got));
    }
    close(fd);
    running->fetch_sub(1);
}

void feed(int fd, std::string input) {
    // A program that closes its input early makes the write fail with EPIPE, not end the test.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    std::size_t done = 0;
    while (done < input.size()) {
        ssize_t wrote = write(fd, input.data() + done, input.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) break;
        done += static_cast<std::size_t>(wrote);
    }
    // Closing gives the program end of file on its input, also when there was nothing to write.
    close(fd);
}

// The current environment with the changes applied.
std::vector<std::string> environment(const run_options& options) {
    std::vector<std::string> entries;
    for (char** p = environ; *p; ++p) entries.emplace_back(*p);
    for (const auto& [name, value] : options.env) {
        auto has_name = [&](const std::string& entry) {
            // The '=' must follow the name directly: PATH matches PATH=/bin but not PATHEXT=x,
            // where position 4 holds an E.
            return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
        };
        // Old entries go first, so a changed variable appears once. An empty value still yields
        // NAME=, while nullopt leaves no entry.
        entries.erase(std::remove_if(entries.begin(), entries.end(), has_name), entries.end());
        if (value) entries.push_back(name + "=" + *value);
    }
    return entries;
}

void end_tree(started* s) {
    // A negative id addresses the process group, whose id is the child's pid; the single process
    // is the fallback.
    if (kill(-s->pid, SIGKILL) != 0) kill(s->pid, SIGKILL);
}

}  // namespace

running start_program(const std::string& program, const std::vector<std::string>& args,
                      const run_options& options) {
    std::vector<std::string> arg_texts{program};
    arg_texts.insert(arg_texts.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : arg_texts) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_texts = environment(options);
    std::vector<char*> envp;
    for (auto& entry : env_texts) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int terminal = -1;
    std::string terminal_name;
    if (options.terminal) {
        terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0 || ptsname(terminal) == nullptr) {
            std::string why = std::strerror(errno);
            if (terminal >= 0) close(terminal);
            throw std::runtime_error("no pseudo-terminal: " + why);
        }
        terminal_name = ptsname(terminal);
    }
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The session leader that opens a terminal without O_NOCTTY makes it its controlling terminal.
    if (options.terminal) posix_spawn_file_actions_addopen(&actions, 0, terminal_name.c_str(), O_RDWR, 0);
    else posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t signals;
    sigfillset(&signals);
    sigdelset(&signals, SIGKILL);
    sigdelset(&signals, SIGSTOP);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    // A process group of its own: with a terminal as the leader of a new session (and its group).
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                              (options.terminal ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP));

    pid_t pid = -1;
    bool search = program.find('/') == std::string::npos;
    int error = search ? posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data())
                       : posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (error != 0) {
        close(in_pipe[1]);
        close(out_pipe[0]);
        close(err_pipe[0]);
        if (terminal >= 0) close(terminal);
        throw std::runtime_error("posix_spawn failed for " + program + ": " + std::strerror(error));
    }

    auto* s = new started;
    s->pid = pid;
    s->terminal = terminal;
    s->deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<long long>(options.timeout_seconds * 1000));
    s->out_reader = std::thread(drain, out_pipe[0], &s->out, &s->readers_running);
    s->err_reader = std::thread(drain, err_pipe[0], &s->err, &s->readers_running);
    s->in_writer = std::thread(feed, in_pipe[1], options.terminal ? std::string() : options.input);
    return running{reinterpret_cast<std::intptr_t>(s)};
}

run_result wait_program(running which) {
    auto* s = reinterpret_cast<started*>(which.id);
    run_result result;
    auto expired = [&] { return std::chrono::steady_clock::now() >= s->deadline; };
    int status = 0;
    bool timed_out = false;
    for (;;) {
        pid_t done = waitpid(s->pid, &status, WNOHANG);
        if (done == s->pid) break;
        if (done < 0 && errno != EINTR) {
            status = -1;
            break;
        }
        if (expired()) {
            timed_out = true;
            end_tree(s);
            while (waitpid(s->pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Processes the program left behind may still hold its streams; they get until the deadline.
    while (s->readers_running.load() > 0 && !expired()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (s->readers_running.load() > 0) end_tree(s);
    s->out_reader.join();
    s->err_reader.join();
    s->in_writer.join();
    if (s->terminal >= 0) close(s->terminal);

    if (timed_out || status == -1) {
        result.status = 0xFFFFFFFF;
    } else if (WIFEXITED(status)) {
        result.status = static_cast<std::uint32_t>(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        result.signaled = true;
        result.signal = WTERMSIG(status);
        result.core_dumped = WCOREDUMP(status);
        result.status = 128 + static_cast<std::uint32_t>(result.signal);
    }
    result.out = std::move(s->out);
    result.err = std::move(s->err);
    delete s;
    return result;
}

bool send_signal(running which, const std::string& name) {
    auto* s = reinterpret_cast<started*>(which.id);
    // An unknown name gives 0, which is refused below, since kill with signal 0 only probes and
    // would report success.
    int number = name == "INT" ? SIGINT : name == "TERM" ? SIGTERM : name == "HUP" ? SIGHUP : 0;
    return number != 0 && kill(s->pid, number) == 0;
}

bool send_signal_to_group(running which, const std::string& name) {
    auto* s = reinterpret_cast<started*>(which.id);
    int number = name == "INT" ? SIGINT : name == "TERM" ? SIGTERM : name == "HUP" ? SIGHUP : 0;
    return number != 0 && kill(-s->pid, number) == 0;
}

bool send_terminal_interrupt(running which) {
    auto* s = reinterpret_cast<started*>(which.id);
    const char interrupt = 0x03;   // VINTR of a new terminal
    return s->terminal >= 0 && write(s->terminal, &interrupt, 1) == 1;
}

bool process_running(std::uint32_t id) {
    int fd = open(("/proc/" + std::to_string(id) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[512] = {};
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    const char* end = n > 0 ? std::strrchr(text, ')') : nullptr;
    return end != nullptr && end[1] != 0 && end[2] != 'Z' && end[2] != 'X';
}

bool kill_process_id(std::uint32_t id) {
    auto pid = static_cast<pid_t>(id);
    // Zero and negative ids would address process groups instead of one process, so they are
    // refused first.
    if (pid <= 0 || kill(pid, SIGKILL) != 0) return false;
    // Dead once it is gone or a zombie: its descriptors are closed by then.
    std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
    for (int i = 0; i < 1000; ++i) {
        int fd = open(stat_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return true;
        char text[512] = {};
        ssize_t n = read(fd, text, sizeof text - 1);
        close(fd);
        // The command name stands in parentheses and may itself hold spaces or ')', so the state
        // is read after the last one: in "42 (a b) Z 1", end[2] is Z.
        const char* end = n > 0 ? std::strrchr(text, ')') : nullptr;
        if (end != nullptr && (end[2] == 'Z' || end[2] == 'X')) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::uint32_t process_id(running which) { return static_cast<std::uint32_t>(reinterpret_cast<started*>(which.id)->pid); }

}  // namespace test

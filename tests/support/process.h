// Test support: run a program to its end and collect what it did. Used by the end-to-end tests
// of both targets (under Wine the runner is itself a Windows program, so exit codes keep all
// 32 bits).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test {

struct run_result {
    std::uint32_t status = 0;   // exit code, all 32 bits on Windows; on POSIX the exit status,
                                // or 128 + signal number for a process ended by a signal
    bool signaled = false;      // POSIX: ended by a signal (then `signal` says which)
    int signal = 0;
    bool core_dumped = false;   // POSIX: and left a core dump
    std::string out;            // standard output, bytes as written
    std::string err;            // standard error
};

struct run_options {
    std::map<std::string, std::optional<std::string>> env;  // set (value) or remove (nullopt); UTF-8
    std::string cwd;                                        // empty: the test's own directory
    std::string input;                                      // fed to standard input
    double timeout_seconds = 120;                           // killed after that; then status = 0xFFFFFFFF
    bool terminal = false;   // POSIX: the leader of a session of its own, whose controlling terminal is a
                             // new pseudo-terminal, its standard input (`input` is not fed then)
    // Windows: the command line's text after the quoted program, as it stands (the arguments are
    // then not used), for command lines that no quoting of arguments gives. Not used on POSIX.
    std::optional<std::string> raw_arguments;
};

// Runs `program` with `args` (the arguments after argument 0, which is `program` itself) and waits.
// Paths and arguments are UTF-8 and use the host's separators.
run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const run_options& options = {});

// Starts `program` and returns at once; wait_program collects it.
struct running { std::intptr_t id = 0; };
running start_program(const std::string& program, const std::vector<std::string>& args,
                      const run_options& options = {});
run_result wait_program(running which);

// Sends the console event (Windows) or signal (POSIX) that closing a console would send.
// POSIX: SIGINT, SIGTERM or SIGHUP by name ("INT", "TERM", "HUP").
bool send_signal(running which, const std::string& name);

// POSIX: the same signal to the program's whole process group (its own, from the start), as a
// terminal's Ctrl+C reaches every process of the foreground job. Windows: false.
bool send_signal_to_group(running which, const std::string& name);

// POSIX: types the terminal's interrupt character (Ctrl+C) on the terminal of a program started
// with `terminal`, so that the terminal sends SIGINT to its foreground process group as a user's
// Ctrl+C does. False elsewhere.
bool send_terminal_interrupt(running which);

// Ends the process with that id at once (SIGKILL; TerminateProcess) and waits until it is dead
// and has let go of everything it held (at most 10 s). False when it cannot be ended.
bool kill_process_id(std::uint32_t id);

// Whether the process with that id runs now (a zombie has ended).
bool process_running(std::uint32_t id);

// The process id of a started program.
std::uint32_t process_id(running which);

}  // namespace test

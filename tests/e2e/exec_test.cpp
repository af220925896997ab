// Launchers that start a program of their payload (built with --exec) instead of an entry
// library: what the program gets, compared with a direct start of the same program, what comes
// back from it, and what is left once it has ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/paths.h"
#include "support/process.h"
#include "launchers.h"

namespace fs = std::filesystem;

namespace {

using e2e::build_path;
using e2e::launcher;
using e2e::printed;

const std::string program_name = std::string("exec_probe") + E2E_EXE_SUFFIX;

// What the program says it was given, from its output: the argument count and arguments after
// argument 0, on Windows its command line past its name, and its current directory.
std::vector<std::string> given(const std::string& out) {
    std::vector<std::string> lines;
    std::regex pattern("(^|\n)((argc|argv\\[[0-9]+\\]|tail|cwd)=[^\n]*)");
    for (std::sregex_iterator it(out.begin(), out.end(), pattern), end; it != end; ++it) lines.push_back((*it)[2]);
    return lines;
}

std::vector<std::string> all_printed(const std::string& out, const std::string& name) {
    std::vector<std::string> values;
    std::regex pattern("(^|\n)" + name + "=\\[([^\\]\n]*)\\]");
    for (std::sregex_iterator it(out.begin(), out.end(), pattern), end; it != end; ++it) values.push_back((*it)[2]);
    return values;
}

class Exec : public ::testing::Test {
protected:
    void SetUp() override { temp = test::fresh_directory("e2e-exec"); }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(temp, ignored);
    }

    test::run_options options(std::map<std::string, std::optional<std::string>> env = {}) {
        // Wine runs every process elevated but makes directories that belong to the user: the
        // cached launcher runs as a user's process here (see cached_test).
        if (test::on_windows()) env.emplace("ONEFILE_TEST_ELEVATED", "0");
        return e2e::options_in(temp, std::move(env));
    }

    test::run_result run(const std::string& name, const std::vector<std::string>& args = {},
                         std::map<std::string, std::optional<std::string>> env = {}) {
        return test::run_program(launcher(name), args, options(env));
    }

    // The unpack directories and run tokens below this test's temporary folder.
    std::vector<fs::path> left_behind() {
        std::vector<fs::path> found;
        for (auto& entry : fs::directory_iterator(temp))
            if (entry.path().filename().string().rfind("ZEDA_", 0) == 0) found.push_back(entry.path());
        return found;
    }

    bool wait_for_program() {
        for (int i = 0; i < 3000; ++i) {
            for (auto& entry : fs::directory_iterator(temp))
                if (fs::exists(entry.path() / program_name)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    fs::path temp;
};

// Arguments that need quoting, empty ones, backslashes before quotes and text beyond ASCII, and
// on Windows command lines that no quoting of arguments gives (blanks kept as they are, quotes
// left open, "" inside quotes): the program sees what a direct start shows it, in the user's
// current directory.
TEST_F(Exec, TheProgramGetsWhatADirectStartGivesIt) {
    fs::path here = temp / "cwd";
    fs::create_directories(here);
    const std::vector<std::vector<std::string>> argument_lists = {
        {},
        {""},
        {"plain", "two words", "a\"quote", "trailing\\", "back\\\\slash \"mix\\\"", "", "tab\there",
         "\xc3\x84\xc3\x9f\xe4\xb8\xad \xf0\x9f\x98\x80", ""},
    };
    std::vector<test::run_options> starts;
    for (const auto& args : argument_lists) {
        (void)args;
        starts.push_back(options());
    }
    const std::vector<std::string> raw_lines = {"", " ", "   two  blanks  ", " a\"\"b \"c d\"\\\" e", " \"open",
                                                " a\\\\\\\"b \\\\", "\t tab first", " \"\"\"tripled\"\"\" x"};
    if (test::on_windows())
        for (const auto& raw : raw_lines) {
            starts.push_back(options());
            starts.back().raw_arguments = raw;
        }
    for (std::size_t i = 0; i < starts.size(); ++i) {
        SCOPED_TRACE(i);
        auto o = starts[i];
        o.cwd = here.string();
        const std::vector<std::string> args = i < argument_lists.size() ? argument_lists[i] : std::vector<std::string>{};
        auto direct = test::run_program(build_path(E2E_EXEC_PROBE), args, o);
        auto packed = test::run_program(launcher("exec"), args, o);
        ASSERT_EQ(direct.status, 0u) << direct.err;
        ASSERT_EQ(packed.status, 0u) << packed.out << packed.err;
        EXPECT_EQ(given(packed.out), given(direct.out));
        EXPECT_GE(given(packed.out).size(), 2u) << packed.out;
        // The program runs from its unpack directory, as a child of the run.
        const fs::path self = test::host_path(fs::path(printed(packed.out, "self")).u16string());
        EXPECT_EQ(self.filename(), program_name);
        EXPECT_EQ(self.parent_path().filename().string().rfind("ZEDA_", 0), 0u) << self;
        EXPECT_TRUE(std::regex_match(printed(packed.out, "parent"), std::regex("[0-9]+"))) << packed.out;
        EXPECT_EQ(packed.err, "");
        EXPECT_TRUE(left_behind().empty());
    }
}

// The fixed arguments come first, expanded ({UNPACK_DIR} in the program's form of paths) and
// quoted, then the user's.
TEST_F(Exec, FixedArgumentsComeFirstExpanded) {
    auto packed = run("exec_fixed", {"user one", ""});
    ASSERT_EQ(packed.status, 0u) << packed.out << packed.err;
    const std::string self = printed(packed.out, "self");
    const std::string dir = self.substr(0, self.size() - program_name.size());   // with its separator
    EXPECT_TRUE(std::regex_search(packed.out, std::regex("(^|\n)argc=6\r?\n"))) << packed.out;
    EXPECT_EQ(printed(packed.out, "argv\\[1\\]"), "fixed one");
    EXPECT_EQ(printed(packed.out, "argv\\[2\\]"), dir + "data.txt");
    EXPECT_EQ(printed(packed.out, "argv\\[3\\]"), "Orbalt Onefile \"quoted\"");
    EXPECT_EQ(printed(packed.out, "argv\\[4\\]"), "user one");
    EXPECT_EQ(printed(packed.out, "argv\\[5\\]"), "");
    if (!test::on_windows()) EXPECT_EQ(dir.find('\\'), std::string::npos) << dir;
    EXPECT_TRUE(left_behind().empty());
}

// The program's status in all its bits, and its three standard streams.
TEST_F(Exec, StatusAndStreamsPassThrough) {
    std::vector<std::uint32_t> codes = {0, 7, 255};
    if (test::on_windows()) codes.insert(codes.end(), {256, 0xC0000005u, 0xFFFFFFFFu});
    for (std::uint32_t code : codes) {
        auto result = run("exec", {"--exit", std::to_string(code)});
        EXPECT_EQ(result.status, code) << result.err;
    }
    auto o = options();
    o.input = "line one\nline two\n";
    auto streams = test::run_program(launcher("exec"), {"--echo-stdin", "--stderr", "to the error stream"}, o);
    EXPECT_EQ(streams.status, 0u) << streams.err;
    std::string out = streams.out;
    out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());   // a Windows program's text mode
    EXPECT_NE(out.find("stdin=[line one\nline two\n]"), std::string::npos) << out;
    EXPECT_NE(streams.err.find("to the error stream"), std::string::npos) << streams.err;
    EXPECT_TRUE(left_behind().empty());
}

// Ctrl+C: a program that handles it ends with its own status; one that does not is ended after
// its grace, and the run ends as interrupted. Natively a real SIGINT reaches the process group;
// under Wine the launcher's and the program's handlers are called directly.
TEST_F(Exec, CtrlCGivesTheProgramItsGrace) {
    struct one_run {
        const char* name;
        std::vector<std::string> args;
        bool handles;
    };
    for (const one_run& r : {one_run{"handles", {"--trap", "60000"}, true}, one_run{"ignores", {"--sleep", "60000"}, false}}) {
        SCOPED_TRACE(r.name);
        std::map<std::string, std::optional<std::string>> env;
        if (test::on_windows()) env["ONEFILE_TEST_CONSOLE_EVENT"] = "1500";
        auto started = test::start_program(launcher("exec"), r.args, options(env));
        if (!test::on_windows()) {
            ASSERT_TRUE(wait_for_program());
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            EXPECT_TRUE(test::send_signal_to_group(started, "INT"));
        }
        auto result = test::wait_program(started);
        EXPECT_EQ(result.out.find("finished"), std::string::npos) << result.out;
        if (r.handles) {
            EXPECT_NE(result.out.find("interrupted!"), std::string::npos) << result.out;
            EXPECT_EQ(result.status, 1u) << result.out << result.err;
        } else if (test::on_windows()) {
            EXPECT_EQ(result.status, 0xC000013Au);
        } else {
            EXPECT_TRUE(result.signaled && result.signal == SIGINT) << result.status;
        }
        EXPECT_TRUE(left_behind().empty());
    }
}

// A program that leaves a process behind which keeps a file of the tree open: once the program
// has ended, the process gets its grace and is then ended, and the tree goes.
TEST_F(Exec, WhatTheProgramLeavesRunningIsEndedAndTheTreeGoes) {
    const fs::path pid_file = temp / "left.pid";
    auto result = run("exec", {"--pid-file", pid_file.string(), "--leave", program_name, "--exit", "4"});
    EXPECT_EQ(result.status, 4u) << result.out << result.err;
    std::uint32_t left = 0;
    std::ifstream(pid_file) >> left;
    ASSERT_NE(left, 0u) << result.out;
    EXPECT_FALSE(test::process_running(left)) << "the process the program left still runs";
    if (test::process_running(left)) test::kill_process_id(left);
    fs::remove(pid_file);
    EXPECT_TRUE(left_behind().empty());
}

// The program starts the same launcher again: that start joins the run and starts the program
// from the same tree, without unpacking.
TEST_F(Exec, ALauncherStartedByTheProgramJoinsTheRun) {
    auto result = run("exec", {"--start", launcher("exec"), "--exit", "5"});
    ASSERT_EQ(result.status, 0u) << result.out << result.err;
    EXPECT_NE(result.out.find("started=5"), std::string::npos) << result.out;
    const auto selves = all_printed(result.out, "self");
    ASSERT_EQ(selves.size(), 2u) << result.out;
    EXPECT_EQ(selves[0], selves[1]);
    const auto parents = all_printed(result.out, "parent");
    ASSERT_EQ(parents.size(), 2u);
    EXPECT_EQ(parents[0], parents[1]);
    EXPECT_TRUE(left_behind().empty());
}

// A cached launcher's second start runs the program from the tree that the first one left,
// writing nothing: the program file keeps the time it was given in between.
TEST_F(Exec, ACachedWarmStartRunsTheProgramWithoutUnpacking) {
    auto first = run("exec_cached", {"--exit", "3"});
    ASSERT_EQ(first.status, 3u) << first.out << first.err;
    const fs::path self = test::host_path(fs::path(printed(first.out, "self")).u16string());
    ASSERT_TRUE(fs::exists(self)) << self;
    EXPECT_NE(self.string().find("cache"), std::string::npos) << self;
    const auto long_ago = fs::last_write_time(self) - std::chrono::hours(24 * 365);
    fs::last_write_time(self, long_ago);

    auto warm = run("exec_cached", {"--exit", "6", "warm"});
    ASSERT_EQ(warm.status, 6u) << warm.out << warm.err;
    EXPECT_EQ(printed(warm.out, "self"), printed(first.out, "self"));
    EXPECT_EQ(printed(warm.out, "argv\\[3\\]"), "warm");
    EXPECT_EQ(fs::last_write_time(self), long_ago) << "the warm start wrote the program again";
}

}  // namespace

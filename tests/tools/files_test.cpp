// The tool's atomic output: nothing under the output's name until commit, and no temporary file
// left behind by an error or by a signal that ends the tool (on Windows: the tool ended however).
// A mapped file shows the file's bytes.
#ifdef _WIN32
#include <chrono>
#include <thread>

#include "support/process.h"
#else
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif
#include <stdexcept>

#include <gtest/gtest.h>

#include "tool_support.h"
#include "tools/host/files.h"
#include "tools/onefile.h"

namespace tool_test {
namespace {

#ifndef _WIN32
mode_t mode_of(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path.string());
    return st.st_mode & 07777;
}
#endif

TEST(AtomicOutput, AppearsWholeOnCommitAndLeavesNothingWithout) {
    scratch_dir tmp;
    const fs::path out = tmp / "out.bin";
    write_file(out, "old");
    {
        onefile::atomic_output o(out);
        o.write("new", 3);
        EXPECT_EQ(read_file(out), "old");
        EXPECT_EQ(dir_entries(tmp.path()).size(), 2u) << "the temporary file lies next to the output";
    }
    EXPECT_EQ(dir_entries(tmp.path()), std::vector<std::string>{"out.bin"});
    EXPECT_EQ(read_file(out), "old");

#ifndef _WIN32
    const mode_t mask = ::umask(022);
#endif
    {
        onefile::atomic_output o(out);
        o.write("new", 3);
        EXPECT_EQ(o.written(), 3u);
        o.commit();
    }
#ifndef _WIN32
    ::umask(mask);
#endif
    EXPECT_EQ(dir_entries(tmp.path()), std::vector<std::string>{"out.bin"});
    EXPECT_EQ(read_file(out), "new");
#ifndef _WIN32
    EXPECT_EQ(mode_of(out), 0644u);
#endif
}

TEST(AtomicOutput, AHandedOverFileKeepsWhatTheProgramMadeOfIt) {
    scratch_dir tmp;
    const fs::path out = tmp / "tool";
    {
        onefile::atomic_output o(out);
        const fs::path temp = o.hand_over();
        // As a linker does: the file is replaced by an executable one.
        fs::remove(temp);
        write_file(temp, "#!/bin/sh\n");
#ifndef _WIN32
        fs::permissions(temp, fs::perms(0755));
#endif
        o.commit();
    }
    EXPECT_EQ(dir_entries(tmp.path()), std::vector<std::string>{"tool"});
#ifndef _WIN32
    EXPECT_EQ(mode_of(out), 0755u);
#endif
    {
        onefile::atomic_output o(out);
        write_file(o.hand_over(), "half");
    }
    EXPECT_EQ(dir_entries(tmp.path()), std::vector<std::string>{"tool"}) << "a failed step leaves no file";
    EXPECT_EQ(read_file(out), "#!/bin/sh\n");
}

#ifdef _WIN32
// A program that holds two atomic outputs half written is ended from outside (TerminateProcess,
// as Ctrl+C, a closed console or Task Manager end it): the system removes both temporary files.
TEST(AtomicOutput, AToolThatIsEndedLeavesNoTemporaryFile) {
    scratch_dir tmp;
    const auto started = test::start_program(ONEFILE_ATOMIC_HELPER, {tmp.path().string()});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (dir_entries(tmp.path()).size() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(dir_entries(tmp.path()).size(), 3u) << "the helper did not start writing";   // with "ready"
    EXPECT_TRUE(test::kill_process_id(test::process_id(started)));
    test::wait_program(started);
    EXPECT_EQ(dir_entries(tmp.path()), std::vector<std::string>{"ready"});
}
#else
TEST(AtomicOutput, ASignalThatEndsTheToolRemovesTheTemporaryFile) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        scratch_dir tmp;
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            onefile::atomic_output first(tmp / "a.bin"), second(tmp / "b.bin");
            first.write("half", 4);
            second.write("half", 4);
            ::raise(sig);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_EQ(dir_entries(tmp.path()), std::vector<std::string>{});
    }
}

#endif

TEST(MappedFile, ShowsTheWholeFileOrRefusesWithOneLine) {
    scratch_dir tmp;
    const std::string bytes = noise(100000, 4);
    write_file(tmp / "data.bin", bytes);
    write_file(tmp / "empty", "");
    EXPECT_TRUE(onefile::mapped_file(tmp / "data.bin").bytes() == bytes);
    EXPECT_TRUE(onefile::mapped_file(tmp / "empty").bytes().empty());
    for (const char* name : {"missing", ""}) {
        try {
            onefile::mapped_file m(tmp / name);
            ADD_FAILURE() << "mapped '" << name << "'";
        } catch (const onefile::error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("cannot read '" + (tmp / name).string() + "'", 0), 0u) << e.what();
        }
    }
}

}  // namespace
}  // namespace tool_test

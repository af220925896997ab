// The end of a run: deletion of the unpack directory with its retries, the console events that
// lead to it, and the hand-over of the child process handle between threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child/child.h"
#include "launcher/env.h"
#include "launcher/state.h"
#include "support/paths.h"
#include "payload/payload.h"
#include "platform/pal_test.h"

namespace fs = std::filesystem;

namespace {

const pal::op watched[] = {pal::op::wait_for_single_object, pal::op::terminate_process,
                           pal::op::close_handle,           pal::op::remove_tree,
                           pal::op::get_file_attributes,    pal::op::sleep};

class Cleanup : public ::testing::Test {
protected:
    void SetUp() override {
        pal::reset_seam();
        unpacking_started = false;
        unpack_directory[0] = 0;
    }
    void TearDown() override {
        pal::reset_seam();
        unpacking_started = false;
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    // A fresh directory tree with files two levels down, set as the unpack directory.
    fs::path make_tree() {
        dir_ = test::fresh_directory("cleanup");
        fs::create_directories(dir_ / "sub" / "deeper");
        std::ofstream(dir_ / "entry.dll") << "entry";
        std::ofstream(dir_ / "sub" / "a.txt") << "a";
        std::ofstream(dir_ / "sub" / "deeper" / "b.bin") << "b";
        use(dir_);
        return dir_;
    }

    static void use(const fs::path& path) {
        text_copy(unpack_directory, path_capacity, test::launcher_path(path).c_str());
    }

    fs::path dir_;
};

TEST_F(Cleanup, DoesNothingWithoutChildOrUnpacking) {
    make_tree();
    cleanup();
    for (pal::op which : watched) EXPECT_EQ(pal::calls(which), 0u) << pal::op_name(which);
    EXPECT_TRUE(fs::exists(dir_ / "sub" / "deeper" / "b.bin"));
}

TEST_F(Cleanup, DeletesTheWholeTreeOnce) {
    make_tree();
    unpacking_started = true;
    cleanup();
    EXPECT_FALSE(fs::exists(dir_));
    EXPECT_EQ(pal::calls(pal::op::remove_tree), 1u);
    EXPECT_EQ(pal::calls(pal::op::get_file_attributes), 0u);   // nothing left: no retry
    EXPECT_EQ(pal::calls(pal::op::sleep), 0u);
    EXPECT_EQ(pal::calls(pal::op::wait_for_single_object), 0u);
}

TEST_F(Cleanup, StopsAtTheFirstQueryWhenNoDirectoryIsLeft) {
    // The shell refuses every deletion here, so only the attribute query can end the retries.
    struct { const char* name; bool make_file; } cases[] = {{"never created", false},
                                                            {"a file, not a directory", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir_ = test::fresh_directory("cleanup-none");
        fs::path target = dir_ / "target";
        if (c.make_file) std::ofstream(target) << "x";
        use(target);
        pal::reset_seam();
        pal::fail_op(pal::op::remove_tree, pal::error_access_denied);
        unpacking_started = true;
        cleanup();
        EXPECT_EQ(pal::calls(pal::op::remove_tree), 1u);
        EXPECT_EQ(pal::calls(pal::op::get_file_attributes), 1u);
        EXPECT_EQ(pal::calls(pal::op::sleep), 0u);
        fs::remove_all(dir_);
    }
}

TEST_F(Cleanup, UndeletableDirectoryIsTried21TimesOverTwoSeconds) {
    make_tree();
    unpacking_started = true;
    pal::fail_op(pal::op::remove_tree, pal::error_access_denied);
    auto start = std::chrono::steady_clock::now();
    cleanup();
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(pal::calls(pal::op::remove_tree), 21u);
    EXPECT_EQ(pal::calls(pal::op::get_file_attributes), 20u);
    EXPECT_EQ(pal::calls(pal::op::sleep), 20u);
    EXPECT_GE(elapsed, std::chrono::milliseconds(1900));
    EXPECT_TRUE(fs::exists(dir_ / "sub" / "a.txt"));

    // Once the shell can delete again, the next cleanup removes the tree.
    pal::reset_seam();
    cleanup();
    EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(Cleanup, FullPathBufferGoesThroughCleanup) {
    std::u16string path = u"C:\\" + std::u16string(path_capacity - 1 - 3, u'p');
    ASSERT_EQ(path.size(), path_capacity - 1);
    text_copy(unpack_directory, path_capacity, path.c_str());
    unpacking_started = true;
    pal::fail_op(pal::op::remove_tree, pal::error_access_denied);
    cleanup();
    EXPECT_EQ(pal::calls(pal::op::remove_tree), 1u);
}

TEST_F(Cleanup, TokenGoesOnlyWithTheWholeTree) {
    // Left by the retries: the token stays, so that a later run removes what is left.
    make_tree();
    unpacking_started = true;
    text_copy(run_token_path, path_capacity, (test::launcher_path(dir_) + run_token_suffix).c_str());
    hold_run_token();
    fs::path token = dir_.string() + ".onefile-run";
    ASSERT_TRUE(fs::exists(token));
    pal::fail_op(pal::op::remove_tree, pal::error_access_denied);
    pal::fail_op(pal::op::sleep, pal::error_access_denied);   // no need to wait here
    cleanup();
    EXPECT_EQ(pal::calls(pal::op::delete_run_token), 0u);
    EXPECT_TRUE(fs::exists(token));

    pal::reset_seam();
    cleanup();
    EXPECT_FALSE(fs::exists(dir_));
    EXPECT_EQ(pal::calls(pal::op::delete_run_token), 1u);
#ifndef _WIN32   // Windows deletes it when the process lets go of its hold
    EXPECT_FALSE(fs::exists(token));
#endif
}

TEST_F(Cleanup, ConsoleEventsThatRunCleanup) {
    dir_ = test::fresh_directory("cleanup-events");
    use(dir_ / "gone");
    unpacking_started = true;
    struct { std::uint32_t event; bool cleans; } cases[] = {
        {0, true},  {1, true},  {2, true},  {3, false}, {4, false},
        {5, true},  {6, true},  {7, false}, {100, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        pal::reset_seam();
        EXPECT_EQ(console_ctrl_handler(c.event), 0);
        EXPECT_EQ(pal::calls(pal::op::remove_tree), c.cleans ? 1u : 0u);
    }
}

// ---- the child process handle -------------------------------------------------------------------

pal::handle fake_handle() { return reinterpret_cast<pal::handle>(std::uintptr_t{0x5eed}); }

TEST(ChildHandle, LastReleaseClosesOnceAndNoReferenceAfterIt) {
    pal::reset_seam();
    pal::fail_op(pal::op::close_handle, 6);   // a fake handle: nothing real is closed
    publish_child_process(fake_handle());
    EXPECT_EQ(acquire_child_process(), fake_handle());
    release_child_process();
    EXPECT_EQ(pal::calls(pal::op::close_handle), 0u);   // the main thread's reference remains
    release_child_process();
    EXPECT_EQ(pal::calls(pal::op::close_handle), 1u);
    EXPECT_EQ(acquire_child_process(), nullptr);
    release_child_process();                             // a stray release closes nothing again
    EXPECT_EQ(pal::calls(pal::op::close_handle), 1u);
    EXPECT_EQ(acquire_child_process(), nullptr);
    pal::reset_seam();
}

TEST(ChildHandle, ConcurrentUsersCloseItExactlyOnce) {
    for (int round = 0; round < 20; ++round) {
        pal::reset_seam();
        pal::fail_op(pal::op::close_handle, 6);
        std::atomic<bool> go{false};
        std::atomic<int> wrong{0};
        std::vector<std::thread> users;
        for (int t = 0; t < 8; ++t) {
            users.emplace_back([&] {
                while (!go.load()) std::this_thread::yield();
                for (int i = 0; i < 2000; ++i) {
                    pal::handle h = acquire_child_process();
                    if (h == nullptr) continue;
                    if (h != fake_handle()) wrong.fetch_add(1);
                    release_child_process();
                }
            });
        }
        go.store(true);
        publish_child_process(fake_handle());
        std::this_thread::yield();
        release_child_process();   // the main thread is done with its reference
        for (auto& u : users) u.join();
        EXPECT_EQ(pal::calls(pal::op::close_handle), 1u) << "round " << round;
        EXPECT_EQ(wrong.load(), 0);
        EXPECT_EQ(acquire_child_process(), nullptr);
    }
    pal::reset_seam();
}

// A real child: this test program itself, running only the sleeper below for the time that
// CLEANUP_TEST_SLEEP_MS gives.
TEST(CleanupChild, DISABLED_Sleeper) {
    const char* ms = std::getenv("CLEANUP_TEST_SLEEP_MS");
    if (ms != nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
}

// A sleeper that ignores SIGINT from its start (natively a child keeps an ignored SIGINT), so
// that the SIGINT which the handler passes on for Ctrl+C leaves it to its grace.
pal::handle start_sleeper_ignoring_interrupt(const char16_t* milliseconds);

pal::handle start_sleeper(const char16_t* milliseconds) {
    char16_t self[path_capacity];
    EXPECT_GT(pal::get_module_file_name(self, path_capacity), 0u);
    pal::set_environment_variable(u"CLEANUP_TEST_SLEEP_MS", milliseconds);
    const char16_t* argv[] = {u"", u"--gtest_filter=CleanupChild.DISABLED_Sleeper",
                              u"--gtest_also_run_disabled_tests", nullptr};
    static char16_t line[command_line_capacity];
    build_command_line_from(line, command_line_capacity, self, 3, argv);
    pal::startup_info startup{pal::startf_usestdhandles, pal::get_std_handle(pal::std_input_handle),
                              pal::get_std_handle(pal::std_output_handle),
                              pal::get_std_handle(pal::std_error_handle)};
    pal::process_information info{};
    EXPECT_TRUE(pal::create_process(self, line, true, pal::normal_priority_class, &startup, &info));
    pal::set_environment_variable(u"CLEANUP_TEST_SLEEP_MS", nullptr);
    pal::close_handle(info.thread);
    return info.process;
}

pal::handle start_sleeper_ignoring_interrupt(const char16_t* milliseconds) {
#ifdef _WIN32
    return start_sleeper(milliseconds);
#else
    auto previous = std::signal(SIGINT, SIG_IGN);
    pal::handle child = start_sleeper(milliseconds);
    std::signal(SIGINT, previous);
    return child;
#endif
}

// Ctrl+C while the child runs: one that ends within its grace keeps the last word (the event is
// handled and its status stands); one that has to be terminated leaves the event to the
// system's default handling, so that the run never reports the termination's 0.
TEST(CleanupChild, ChildGetsFiveSecondsThenIsTerminated) {
    struct { const char* name; const char16_t* sleep_ms; bool terminated; } cases[] = {
        {"ends within the grace period", u"300", false},
        {"still running after it", u"60000", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unpacking_started = false;
        pal::handle child = start_sleeper_ignoring_interrupt(c.sleep_ms);
        ASSERT_NE(child, nullptr);
        pal::reset_seam();   // count from here on: the start closed the thread handle
        publish_child_process(child);
        child_started = true;
        console_event_settled = false;

        auto start = std::chrono::steady_clock::now();
        // While the main thread still holds its reference.
        int handled = console_ctrl_handler(pal::ctrl_c_event);
        auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(handled, c.terminated ? 0 : 1);
        EXPECT_TRUE(console_event_settled);
        EXPECT_EQ(console_child_status_stands.load(), !c.terminated);

        EXPECT_EQ(pal::calls(pal::op::wait_for_single_object), 1u);
        EXPECT_EQ(pal::calls(pal::op::terminate_process), c.terminated ? 1u : 0u);
        EXPECT_EQ(pal::calls(pal::op::close_handle), 0u);
        if (c.terminated) {
            EXPECT_GE(elapsed, std::chrono::milliseconds(4900));
        }

        // The main thread's wait ends, it reads the exit code through its own reference and
        // gives it back: only now is the handle closed.
        EXPECT_EQ(pal::wait_for_single_object(child, 10000), pal::wait_object_0);
        std::uint32_t code = 12345;
        EXPECT_TRUE(pal::get_exit_code_process(child, &code));
        EXPECT_EQ(code, 0u);
        release_child_process();
        EXPECT_EQ(pal::calls(pal::op::close_handle), 1u);
        EXPECT_EQ(acquire_child_process(), nullptr);
    }
    child_started = false;
    console_event_arrived = false;
    console_event_settled = false;
    console_child_status_stands = false;
    pal::reset_seam();
}

// The handler hands the event on before the child's grace begins. Natively that is the signal
// (SIGHUP for a console close), which ends a child that does not handle it at once, and the
// child's end tells that signal; on Windows the system delivers console events to the child
// itself and the child ends by itself here.
TEST(CleanupChild, TheEventReachesTheChildBeforeItsGrace) {
    const bool native = !test::on_windows();
    unpacking_started = false;
    pal::handle child = start_sleeper(native ? u"60000" : u"300");
    ASSERT_NE(child, nullptr);
    pal::reset_seam();
    publish_child_process(child);
    child_started = true;
    console_event_settled = false;

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(console_ctrl_handler(pal::ctrl_close_event), 1);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(pal::calls(pal::op::pass_console_event), 1u);
    EXPECT_EQ(pal::calls(pal::op::terminate_process), 0u);
    EXPECT_TRUE(console_child_status_stands);
    if (native) {
        EXPECT_LT(elapsed, std::chrono::milliseconds(4000));
    }

    EXPECT_EQ(pal::wait_for_single_object(child, 10000), pal::wait_object_0);
    std::uint32_t code = 0;
    EXPECT_TRUE(pal::get_exit_code_process(child, &code));
    EXPECT_EQ(pal::get_exit_signal(child), native ? 1u : 0u);   // SIGHUP
    EXPECT_EQ(code, native ? 128u + 1 : 0u);
    release_child_process();

    child_started = false;
    console_event_arrived = false;
    console_event_settled = false;
    console_child_status_stands = false;
    pal::reset_seam();
}

}  // namespace

// The progress window of --progress, driven through the platform layer's seam: its clock, which
// the tests advance by a step per reading, and a stand-in for the window that records what the
// launcher asks of it. No window and no thread of the system are made here.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child/child.h"
#include "launcher/progress.h"
#include "launcher/state.h"
#include "payload/payload.h"
#include "platform/pal_test.h"
#include "resources/build_config.h"
#include "support/blob_builder.h"
#include "support/paths.h"
#include "support/streams.h"

namespace fs = std::filesystem;

namespace {

// What the stand-in window was asked, in order; the permille of each update.
struct window_event {
    std::string what;
    std::uint32_t permille;
};
std::vector<window_event> events;
std::mutex events_lock;   // the console handler's thread records too

void record(const char* what, std::uint32_t permille) {
    std::lock_guard<std::mutex> hold(events_lock);
    events.push_back({what, permille});
}

// The same, and the close said on standard error, so that a death test sees where it came in
// among the launcher's own output.
void record_and_tell(const char* what, std::uint32_t permille) {
    record(what, permille);
    if (std::string(what) == "close") {
        std::fputs("progress window closed; ", stderr);
        std::fflush(stderr);
    }
}

std::size_t count_of(const std::string& what) {
    std::size_t n = 0;
    for (const auto& e : events) n += e.what == what;
    return n;
}

std::u16string to_pal(const fs::path& p) {
    std::u16string out = p.u16string();
    for (auto& unit : out)
        if (unit == u'/') unit = u'\\';
    return out;
}

std::string pattern(std::size_t n, unsigned seed) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + seed) ^ (i >> 9));
    return out;
}

// Many records in a few folders, some spanning several of the writers' buffers: enough steps for
// the window to open well before the end.
std::vector<test::blob_record> records() {
    std::vector<test::blob_record> out = {{u"app.dll", "entry"}};
    for (int i = 0; i < 200; ++i)
        out.push_back({u"d" + to_pal(std::to_string(i % 5)) + u"\\f" + to_pal(std::to_string(i)),
                       pattern(static_cast<std::size_t>(1000 + i * 97), static_cast<unsigned>(i))});
    for (int i = 0; i < 3; ++i) out.push_back({u"big" + to_pal(std::to_string(i)) + u".bin", pattern(1500000, 7u + i)});
    return out;
}

// A start of a few records, well under the delay at a millisecond per step.
std::vector<test::blob_record> few_records() {
    return {{u"app.dll", "entry"}, {u"lib\\a.txt", "alpha"}, {u"lib\\b.bin", pattern(100000, 3)}, {u"c.txt", "gamma"}};
}

// The exit status of cancelled_status as the system reports it to a parent.
int cancelled_exit_code() { return test::on_windows() ? cancelled_status : cancelled_status & 0xFF; }

class Progress : public ::testing::Test {
protected:
    fs::path root;
    std::u16string root_pal;
    std::string blob;

    void SetUp() override {
        // One name per build tree and test, the same in a death test's own process.
        const char* name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::size_t tree = std::hash<std::string>{}(ONEFILE_TEST_BINARY_DIR);
        root = fs::temp_directory_path() / ("onefile_progress_" + std::to_string(tree % 1000000) + "_" + name);
        fs::remove_all(root);
        fs::create_directories(root);
        root_pal = to_pal(root);
        fresh_run(u"unpack");
        onefile_progress = true;
    }

    void TearDown() override {
        end_progress();
        onefile_progress = false;
        forget_known_directories();
        pal::reset_seam();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // A fresh process as far as the unpacking and the window go, unpacking below `dir`; the clock
    // starts at 1000 and moves `step` ms at each reading.
    void fresh_run(const std::u16string& dir, std::uint64_t step = 0) {
        end_progress();
        pal::reset_seam();
        pal::values().profile_folder = root_pal.c_str();
        pal::values().has_tick_count = true;
        pal::values().tick_count = 1000;
        pal::values().tick_step = step;
        pal::values().progress_window_stand_in = record;
        forget_known_directories();
        entry_dll_path[0] = 0;
        unpacking_started = false;
        events.clear();
        text_copy(unpack_directory, path_capacity, (root_pal + u"\\" + dir).c_str());
    }

    void unpack(int threads, const std::string& with = {}) {
        blob = with.empty() ? test::build_blob(records()) : with;
        unpack_blob(threads);
    }

    void unpack_blob(int threads) {
        open_payload_blob(test::blob_bytes(blob), blob.size());
        if (threads == 1) {
            unpack_payload(role::parent);
            return;
        }
        unpack_threads = threads;
        init_writers_sync();
        writers_stopped = false;
        files_in_flight = 0;
        unpack_payload_parallel(threads);
        unpack_threads = 1;
    }

    // Whether every record stands below `dir` with its size.
    bool unpacked_whole(const std::u16string& dir, const std::vector<test::blob_record>& list = records()) {
        for (const auto& r : list) {
            std::u16string name = r.name;
            for (auto& unit : name)
                if (unit == u'\\') unit = u'/';
            std::error_code ec;
            if (fs::file_size(root / fs::path(dir) / fs::path(name), ec) != r.data.size() || ec) return false;
        }
        return true;
    }
};

TEST_F(Progress, NoWindowForAStartUnderTheDelay) {
    struct { const char* name; bool option; std::uint64_t step; bool few; } cases[] = {
        {"built without --progress: not even the clock is read", false, 1000, false},
        {"the clock stands still", true, 0, false},
        {"a start of a few milliseconds", true, 1, true},
    };
    int n = 0;
    for (int threads : {1, 4})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
            const std::u16string dir = u"run" + to_pal(std::to_string(n++));
            fresh_run(dir, c.step);
            onefile_progress = c.option;
            const auto list = c.few ? few_records() : records();
            blob = test::build_blob(list);
            unpack_blob(threads);
            EXPECT_TRUE(unpacked_whole(dir, list));
            EXPECT_TRUE(events.empty());
            EXPECT_EQ(pal::calls(pal::op::open_progress_window), 0u);
            EXPECT_EQ(pal::calls(pal::op::update_progress_window), 0u);
            EXPECT_EQ(pal::calls(pal::op::close_progress_window), 0u);
            if (!c.option) EXPECT_EQ(pal::calls(pal::op::tick_count), 0u);
            else EXPECT_LT(pal::values().tick_count, 1000 + progress_delay_ms);
        }
}

TEST_F(Progress, AWindowPastTheDelayFollowsTheReadAndClosesBeforeTheEnd) {
    int n = 0;
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        const std::u16string dir = u"run" + to_pal(std::to_string(n++));
        fresh_run(dir, 100);   // past the delay at the sixth reading
        unpack(threads);
        EXPECT_TRUE(unpacked_whole(dir));
        ASSERT_GE(events.size(), 3u);
        EXPECT_EQ(events.front().what, "open");
        EXPECT_EQ(events.back().what, "close");
        EXPECT_EQ(count_of("open"), 1u);
        EXPECT_EQ(count_of("close"), 1u);
        // The bar only moves forward, and covers most of the payload before the window closes.
        std::uint32_t last = 0;
        for (const auto& e : events) {
            if (e.what != "update") continue;
            EXPECT_GE(e.permille, last);
            last = e.permille;
        }
        EXPECT_GT(last, 500u);
        EXPECT_LE(last, 1000u);
        // Once closed, nothing more: the clock is not read and nothing is shown.
        const std::uint32_t updates = pal::calls(pal::op::update_progress_window);
        const std::uint32_t readings = pal::calls(pal::op::tick_count);
        progress_step();
        EXPECT_EQ(pal::calls(pal::op::update_progress_window), updates);
        EXPECT_EQ(pal::calls(pal::op::tick_count), readings);
        // Once open, the clock is not read any more: only the delay needs it.
        EXPECT_EQ(readings, 6u);
    }
}

TEST_F(Progress, AWindowThatCannotBeMadeLetsTheRunGoOn) {
    fresh_run(u"unpack", 100);
    pal::fail_op(pal::op::open_progress_window, pal::error_access_denied);
    unpack(1);
    EXPECT_TRUE(unpacked_whole(u"unpack"));
    EXPECT_EQ(pal::calls(pal::op::open_progress_window), 1u) << "asked once, not at every step";
    EXPECT_EQ(pal::calls(pal::op::update_progress_window), 0u);
    EXPECT_EQ(pal::calls(pal::op::close_progress_window), 0u);
}

TEST_F(Progress, TheChildNeverShowsIt) {
    fresh_run(u"unpack", 1000);
    blob = test::build_blob(records());
    open_payload_blob(test::blob_bytes(blob), blob.size());
    unpack_payload(role::child);
    close_payload();
    EXPECT_EQ(pal::calls(pal::op::tick_count), 0u);
    EXPECT_TRUE(events.empty());
}

// Every way out of the unpacking closes the window before the run's message is written, and what
// the run wrote goes; the writing threads of a parallel unpacking first stop.
TEST_F(Progress, TheWindowClosesOnEveryWayOutOfTheUnpacking) {
    const std::string stream = test::record_stream(records());
    const std::string frame = test::compress_frame(stream);
    const std::string cut = test::wrap_blob(frame.substr(0, frame.size() * 3 / 4));
    struct way_out { const char* name; bool cut; std::uint32_t failing_write; const char* message; };
    const way_out cases[] = {
        {"damaged payload", true, 0, "^progress window closed; Error, couldn't decode attached data\\.\r?\n$"},
        {"disk full", false, 60,
         "^progress window closed; Error, couldn't unpack file to target path\\. \\(\\[Error 112\\]"},
    };
    int n = 0;
    for (int threads : {1, 4})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
            const std::u16string dir = u"run" + to_pal(std::to_string(n++));
            fresh_run(dir, 100);
            EXPECT_EXIT(
                {
                    test::stdout_to_stderr();
                    pal::values().progress_window_stand_in = record_and_tell;
                    if (c.failing_write > 0) pal::fail_op(pal::op::write_file, pal::error_disk_full, c.failing_write);
                    unpack(threads, c.cut ? cut : std::string());
                    std::fputs("came through", stderr);
                    std::exit(0);
                },
                ::testing::ExitedWithCode(2), c.message);
            EXPECT_FALSE(fs::exists(root / fs::path(dir))) << "what the run wrote is gone";
        }
}

// Ctrl+C (or a console's close) during the unpacking: the handler's cleanup closes the window
// first, then takes the tree; the main thread writes nothing more.
TEST_F(Progress, AConsoleEventClosesTheWindow) {
    int n = 0;
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        const std::u16string dir = u"run" + to_pal(std::to_string(n++));
        fresh_run(dir, 100);
        EXPECT_EXIT(
            {
                pal::values().progress_window_stand_in = record_and_tell;
                // The handler's thread, once the window shows.
                std::thread handler([] {
                    while (pal::calls(pal::op::update_progress_window) < 3)
                        std::this_thread::sleep_for(std::chrono::microseconds(100));
                    std::fputs(console_ctrl_handler(pal::ctrl_c_event) == 0 ? "interrupted\n" : "handled\n", stderr);
                    std::fflush(stderr);
                    // As the system's default handling ends the process: the threads of the
                    // unpacking are not waited for.
                    std::_Exit(3);
                });
                unpack(threads);
                handler.join();
                std::exit(0);
            },
            ::testing::ExitedWithCode(3), "^progress window closed; interrupted\r?\n$");
        EXPECT_FALSE(fs::exists(root / fs::path(dir)));
    }
}

// The user closes the window (the seam's fault of update_progress_window stands for it): the
// writing stops, the tree goes, and the launcher exits with ERROR_CANCELLED and no message.
TEST_F(Progress, ClosingTheWindowCancelsTheRun) {
    int n = 0;
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        const std::u16string dir = u"run" + to_pal(std::to_string(n++));
        fresh_run(dir, 100);
        EXPECT_EXIT(
            {
                test::stdout_to_stderr();
                pal::values().progress_window_stand_in = record_and_tell;
                pal::fail_op(pal::op::update_progress_window, 1223, 20);
                unpack(threads);
                std::fputs("came through", stderr);
                std::exit(0);
            },
            ::testing::ExitedWithCode(cancelled_exit_code()), "^progress window closed; $");
        EXPECT_FALSE(fs::exists(root / fs::path(dir))) << "the cancelled run's tree is gone";
        EXPECT_FALSE(fs::exists(fs::path(root / fs::path(dir)).string() + ".onefile-run")) << "and its token";
    }
}

}  // namespace

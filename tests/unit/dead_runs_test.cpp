// The liveness token of a run and the removal of what ended runs left: what a token must be to
// let a later run remove a tree, and what keeps a tree (a process that uses it, another tree at
// its name, a token that is not the run's own, a folder that others can change).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "launcher/state.h"
#include "payload/payload.h"
#include "platform/pal_test.h"
#include "support/paths.h"

namespace fs = std::filesystem;

namespace {

class DeadRuns : public ::testing::Test {
protected:
    void SetUp() override {
        pal::reset_seam();
        folder = test::fresh_directory("dead-runs");
    }
    void TearDown() override {
        pal::reset_seam();
        end_run();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    // A run that made `name` below the folder, holds its token and wrote a file there.
    void start_run(const std::string& name) {
        text_copy(unpack_directory, path_capacity, test::launcher_path(folder / name).c_str());
        name_run_token();
        ASSERT_TRUE(pal::create_unpack_directory(unpack_directory));
        unpack_directory_created = true;
        hold_run_token();
        note_run_entry(u"entry.bin");
        std::ofstream(folder / name / "entry.bin") << "entry";
    }
    // The run ends without its cleanup (killed): nobody holds the token any more.
    void end_run() {
        pal::handle token = held_run_token.exchange(nullptr);
        if (token != nullptr) pal::close_handle(token);
        unpack_directory_created = false;
    }
    // A new run in the same folder sweeps before it makes its own directory.
    int sweep() {
        text_copy(unpack_directory, path_capacity, test::launcher_path(folder / "ZEDA_new").c_str());
        return remove_dead_runs();
    }
    std::size_t tokens() {
        std::size_t n = 0;
        for (auto& entry : fs::directory_iterator(folder)) n += entry.path().extension() == ".onefile-run";
        return n;
    }

    fs::path folder;
};

TEST_F(DeadRuns, AnEndedRunsTreeGoesAndALiveOnesStays) {
    start_run("ZEDA_live");
    EXPECT_EQ(sweep(), 0);   // held
    EXPECT_TRUE(fs::exists(folder / "ZEDA_live" / "entry.bin"));
    end_run();
    EXPECT_EQ(sweep(), 1);
    EXPECT_FALSE(fs::exists(folder / "ZEDA_live"));
    EXPECT_EQ(tokens(), 0u);
}

TEST_F(DeadRuns, ATokenNamesItsTreeByItsIdentity) {
    // The tree was moved away and another directory stands at its name: not the run's, it stays.
    start_run("ZEDA_a");
    end_run();
    fs::rename(folder / "ZEDA_a", folder / "moved");
    fs::create_directory(folder / "ZEDA_a");
    std::ofstream(folder / "ZEDA_a" / "precious.txt") << "someone's";
    EXPECT_EQ(sweep(), 0);
    EXPECT_TRUE(fs::exists(folder / "ZEDA_a" / "precious.txt"));

    // A token whose tree is gone altogether goes itself.
    start_run("ZEDA_b");
    end_run();
    fs::remove_all(folder / "ZEDA_b");
    sweep();
    EXPECT_FALSE(fs::exists(folder / "ZEDA_b.onefile-run"));
}

TEST_F(DeadRuns, FilesThatAreNoRunsTokenLeaveTheFolderBesideThem) {
    // A user's folder with an empty file of the token's name, or one holding only the marker:
    // nothing names the folder, so it stays.
    for (const char* content : {"", "orbalt onefile run\n", "orbalt onefile run\ntree 7600\nid 1:2\n"}) {
        SCOPED_TRACE(content);
        fs::create_directories(folder / "v");
        std::ofstream(folder / "v" / "thesis.tex") << "precious";
        std::ofstream(folder / "v.onefile-run") << content;
        sweep();
        EXPECT_TRUE(fs::exists(folder / "v" / "thesis.tex"));
        fs::remove(folder / "v.onefile-run");
    }
}

#ifndef _WIN32
TEST_F(DeadRuns, ATokenWithASecondNameOrWritableByOthersIsNoToken) {
    // A second name for a token (a hard link) and a token others may write are refused, even with
    // the content of a real one.
    start_run("ZEDA_linked");
    end_run();
    fs::create_hard_link(folder / "ZEDA_linked.onefile-run", folder / "elsewhere.txt");
    EXPECT_EQ(sweep(), 0);
    EXPECT_TRUE(fs::exists(folder / "ZEDA_linked" / "entry.bin"));
    fs::remove(folder / "elsewhere.txt");
    chmod((folder / "ZEDA_linked.onefile-run").c_str(), 0622);
    EXPECT_EQ(sweep(), 0);
    EXPECT_TRUE(fs::exists(folder / "ZEDA_linked" / "entry.bin"));
    chmod((folder / "ZEDA_linked.onefile-run").c_str(), 0600);
    EXPECT_EQ(sweep(), 1);
}

TEST_F(DeadRuns, ATreeThatAProcessUsesStaysThoughNobodyHoldsItsToken) {
    // An application that closed the descriptors it inherited, its launcher killed: its current
    // folder lies in the tree, and so the tree stays until it has ended.
    start_run("ZEDA_used");
    end_run();
    pid_t user = fork();
    if (user == 0) {
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        if (chdir((folder / "ZEDA_used").c_str()) != 0) _exit(1);
        execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
        _exit(1);
    }
    ASSERT_GT(user, 0);
    std::string cwd;
    for (int i = 0; i < 500 && cwd != (folder / "ZEDA_used").string(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::error_code ignored;
        cwd = fs::read_symlink("/proc/" + std::to_string(user) + "/cwd", ignored).string();
    }
    EXPECT_EQ(sweep(), 0);
    EXPECT_TRUE(fs::exists(folder / "ZEDA_used" / "entry.bin"));
    kill(user, SIGKILL);
    waitpid(user, nullptr, 0);
    EXPECT_EQ(sweep(), 1);
}

TEST_F(DeadRuns, NoSweepInAFolderThatOthersCanChange) {
    start_run("ZEDA_open");
    end_run();
    chmod(folder.c_str(), 0777);
    EXPECT_EQ(sweep(), 0);
    EXPECT_TRUE(fs::exists(folder / "ZEDA_open" / "entry.bin"));
    chmod(folder.c_str(), 0700);
    EXPECT_EQ(sweep(), 1);
}
#endif

TEST_F(DeadRuns, WhatTheSystemSaysIsInUseStays) {
    // Windows cannot show it under Wine (a loaded entry): the seam says "in use" for it.
    start_run("ZEDA_loaded");
    end_run();
    pal::fail_op(pal::op::tree_in_use, pal::error_sharing_violation);
    EXPECT_EQ(sweep(), 0);
    EXPECT_TRUE(fs::exists(folder / "ZEDA_loaded" / "entry.bin"));
    pal::reset_seam();
    EXPECT_EQ(sweep(), 1);
}

TEST_F(DeadRuns, ANameTakenBeforeTheTokenMakesTheRunTakeAnother) {
    // Something stands at the token's name already (planted between the directory and its token):
    // the run takes another name, and its tree is still removed once it has ended.
    std::ofstream(folder / "ZEDA_planted.onefile-run") << "someone else's";
    start_run("ZEDA_planted");
    ASSERT_NE(held_run_token.load(), nullptr);
    std::u16string name = run_token_path;
    EXPECT_NE(name, test::launcher_path(folder / "ZEDA_planted.onefile-run"));
    EXPECT_TRUE(name.ends_with(u".onefile-run"));
    EXPECT_EQ(tokens(), 2u);
    end_run();
    EXPECT_EQ(sweep(), 1);
    EXPECT_FALSE(fs::exists(folder / "ZEDA_planted"));
    EXPECT_EQ(tokens(), 1u);   // the planted one, which is not ours
    EXPECT_TRUE(fs::exists(folder / "ZEDA_planted.onefile-run"));
}

}  // namespace

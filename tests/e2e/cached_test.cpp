// Whole runs of cached launchers (onefile build --cached): cold and warm starts, concurrent cold
// starts, interrupted and damaged trees and their repair, separate trees per build, and the
// application starting its launcher again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/paths.h"
#include "support/process.h"
#include "launchers.h"

namespace fs = std::filesystem;

namespace {

using e2e::launcher;
using e2e::printed;

const std::string entry_name = std::string("probe") + E2E_LIB_SUFFIX;

// Every entry below a folder with its size and modification time: what a start wrote shows as a
// difference.
using snapshot = std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>>;
snapshot take_snapshot(const fs::path& below) {
    snapshot found;
    std::error_code ignored;
    for (auto& entry : fs::recursive_directory_iterator(below, ignored)) {
        std::uintmax_t size = entry.is_regular_file(ignored) ? entry.file_size(ignored) : 0;
        found[entry.path().string()] = {size, entry.last_write_time(ignored)};
    }
    return found;
}

class Cached : public ::testing::Test {
protected:
    void SetUp() override {
        temp = test::fresh_directory("e2e-cached");
        // The launchers' template: {TEMP}\cache\{COMPANY}\{PRODUCT}\{VERSION}.
        base = temp / "cache" / "Probe Company" / "Probe Product" / "3.0.0.0";
    }
    void TearDown() override {
        std::error_code ignored;
        ASSERT_EQ(temp.string().rfind(fs::temp_directory_path().string(), 0), 0u);
        fs::permissions(base, fs::perms::owner_all, ignored);
        fs::remove_all(temp, ignored);
    }

    test::run_options options(std::map<std::string, std::optional<std::string>> env = {}) {
        // Wine runs every process elevated but keeps no descriptor as asked: the directories it
        // makes belong to the user, never to the administrators. The launchers run as a user's
        // process here; what an elevated one asks for is checked in cache_test.
        if (test::on_windows()) env.emplace("ONEFILE_TEST_ELEVATED", "0");
        return e2e::options_in(temp, std::move(env));
    }

    test::run_result run(const std::string& name, std::vector<std::string> args = {},
                         std::map<std::string, std::optional<std::string>> env = {}) {
        return test::run_program(launcher(name), args, options(env));
    }

    // The entries beside the trees: committed trees, staging and moved-aside ones.
    std::vector<std::string> entries() {
        std::vector<std::string> names;
        std::error_code ignored;
        for (auto& entry : fs::directory_iterator(base, ignored)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::vector<fs::path> trees() {
        std::vector<fs::path> found;
        for (auto& name : entries())
            if (name.find('.') == std::string::npos) found.push_back(base / name);
        return found;
    }

    // The one committed tree and nothing else beside it.
    fs::path only_tree() {
        auto names = entries();
        EXPECT_EQ(names.size(), 1u) << testing::PrintToString(names);
        auto found = trees();
        return found.size() == 1 ? found[0] : fs::path();
    }

    fs::path temp, base;
};

TEST_F(Cached, AColdStartCommitsTheTreeAndAWarmStartWritesNothing) {
    // All 32 bits of the status where the system keeps them.
    const std::uint32_t status = test::on_windows() ? 0x87654321u : 0x21u;
    auto cold = run("cached_probe", {"one", "two words", "--exit", std::to_string(status)});
    EXPECT_EQ(cold.status, status) << cold.out << cold.err;
    EXPECT_EQ(cold.err, "");
    fs::path tree = only_tree();
    ASSERT_FALSE(tree.empty());
    EXPECT_TRUE(fs::exists(tree / entry_name));
    EXPECT_TRUE(fs::exists(tree / ".onefile-cache"));
    EXPECT_NE(printed(cold.out, "entry").find(tree.filename().string()), std::string::npos) << cold.out;

    snapshot before = take_snapshot(temp);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto started = test::start_program(launcher("cached_probe"), {"again", "--exit", "7"}, options());
    std::uint32_t pid = test::process_id(started);
    auto warm = test::wait_program(started);
    EXPECT_EQ(warm.status, 7u) << warm.out << warm.err;
    EXPECT_EQ(printed(warm.out, "argv\\[1\\]"), "again");
    // The application runs in the launcher's own process, with the variables a per-run child has.
    EXPECT_EQ(printed(warm.out, "ORBALT_ONEFILE_PARENT"), std::to_string(pid));
    EXPECT_NE(printed(warm.out, "ORBALT_ONEFILE_START"), "(unset)");
    EXPECT_EQ(printed(warm.out, "ORBALT_ONEFILE_RANDOM"), "(unset)");
    EXPECT_EQ(printed(warm.out, "ORBALT_ONEFILE_TIME_US"), "(unset)");
    EXPECT_NE(printed(warm.out, "ORBALT_ONEFILE_DIRECTORY"), "(unset)");
    EXPECT_NE(printed(warm.out, "ORBALT_ORIGINAL_ARGV0"), "(unset)");
    EXPECT_EQ(take_snapshot(temp), before);
}

TEST_F(Cached, ColdStartsAtOnceAllRunAndLeaveOneTree) {
    std::vector<test::running> started;
    for (int i = 0; i < 6; ++i) started.push_back(test::start_program(launcher("cached_tree"), {}, options()));
    std::set<std::string> outputs;
    for (auto& one : started) {
        auto result = test::wait_program(one);
        EXPECT_EQ(result.status, 0u) << result.out << result.err;
        EXPECT_EQ(result.err, "");
        outputs.insert(result.out);
    }
    // Each saw a whole tree, the same one.
    EXPECT_EQ(outputs.size(), 1u);
    EXPECT_FALSE(only_tree().empty());
}

TEST_F(Cached, AnInterruptedColdStartIsRepairedAndNeverRun) {
    // A cold start that fails half-way through writing takes its staging tree back: nothing is
    // left, no tree is committed.
    auto broken = run("cached_tree", {}, {{"ONEFILE_TEST_FAULTS", "write_file=112:40"}});
    EXPECT_EQ(broken.status, 2u) << broken.out << broken.err;
    EXPECT_TRUE(trees().empty()) << testing::PrintToString(entries());
    EXPECT_TRUE(entries().empty()) << testing::PrintToString(entries());

    // The next start commits a whole tree.
    auto fine = run("cached_tree");
    EXPECT_EQ(fine.status, 0u) << fine.out << fine.err;
    EXPECT_FALSE(only_tree().empty());
    auto again = run("cached_tree");
    EXPECT_EQ(again.out, fine.out);

#ifndef _WIN32
    // Natively a start ended by a signal half-way leaves its staging tree, which the next start
    // removes (its process has ended) before it commits a whole tree.
    fs::remove_all(base);
    auto killed = test::start_program(launcher("cached_tree"), {}, options({{"ONEFILE_TEST_FAULTS", "write_file=0:60"}}));
    for (int i = 0; i < 500 && entries().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    test::send_signal(killed, "TERM");
    test::wait_program(killed);
    EXPECT_TRUE(trees().empty());
    auto after = run("cached_tree");
    EXPECT_EQ(after.status, 0u) << after.err;
    EXPECT_EQ(after.out, fine.out);
    EXPECT_FALSE(only_tree().empty());
#endif
}

TEST_F(Cached, ADamagedOrForeignTreeIsReplacedNotRun) {
    ASSERT_EQ(run("cached_tree").status, 0u);
    fs::path tree = only_tree();
    const std::string whole = run("cached_tree").out;
    struct damage {
        const char* what;
        void (*apply)(const fs::path& tree);
    };
    const damage cases[] = {
        {"no marker", [](const fs::path& t) { fs::remove(t / ".onefile-cache"); }},
        {"a foreign marker", [](const fs::path& t) { std::ofstream(t / ".onefile-cache", std::ios::binary) << "x"; }},
        {"a tree of nothing but a partial entry",
         [](const fs::path& t) {
             fs::remove_all(t);
             fs::create_directories(t);
             std::ofstream(t / "treeprobe" E2E_LIB_SUFFIX, std::ios::binary) << "MZ";
         }},
        {"the entry removed", [](const fs::path& t) { fs::remove(t / "treeprobe" E2E_LIB_SUFFIX); }},
    };
    for (const damage& d : cases) {
        SCOPED_TRACE(d.what);
        d.apply(tree);
        auto result = run("cached_tree");
        EXPECT_EQ(result.status, 0u) << result.err;
        EXPECT_EQ(result.out, whole);
        EXPECT_EQ(only_tree(), tree);
    }
}

TEST_F(Cached, ARemovedFileIsFoundByCacheVerify) {
    const fs::path data = fs::path("tree") / "lib" / "big 1.dat";
    ASSERT_EQ(run("cached_tree_verify").status, 0u);
    fs::path tree = only_tree();
    const std::string whole = run("cached_tree_verify").out;
    for (const char* what : {"removed", "cut short"}) {
        SCOPED_TRACE(what);
        if (std::string(what) == "removed") fs::remove(tree / data);
        else fs::resize_file(tree / data, 10);
        auto result = run("cached_tree_verify");
        EXPECT_EQ(result.status, 0u) << result.err;
        EXPECT_EQ(result.out, whole);
        EXPECT_EQ(fs::file_size(tree / data), 1500000u + 12345u);
    }

    // Without --cache-verify a warm start checks the marker and the entry only, as documented: a
    // data file removed from the tree stays missing until the tree is repaired for another reason.
    fs::remove_all(base);
    ASSERT_EQ(run("cached_tree").status, 0u);
    tree = only_tree();
    fs::remove(tree / data);
    EXPECT_EQ(run("cached_tree").status, 0u);
    EXPECT_FALSE(fs::exists(tree / data));
}

TEST_F(Cached, AnotherBuildOfTheSameVersionHasATreeOfItsOwn) {
    auto first = run("cached_probe");
    auto second = run("cached_probe_other");
    EXPECT_EQ(first.status, 0u) << first.err;
    EXPECT_EQ(second.status, 0u) << second.err;
    auto found = trees();
    ASSERT_EQ(found.size(), 2u) << testing::PrintToString(entries());
    EXPECT_NE(printed(first.out, "entry"), printed(second.out, "entry"));
    // Each keeps its own: a warm start of the first still finds its tree.
    snapshot before = take_snapshot(temp);
    EXPECT_EQ(run("cached_probe").status, 0u);
    EXPECT_EQ(take_snapshot(temp), before);
}

TEST_F(Cached, TheApplicationStartingItsLauncherAgainTakesTheWarmPath) {
    auto cold = run("cached_probe");
    ASSERT_EQ(cold.status, 0u) << cold.err;
    snapshot before = take_snapshot(temp);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto started = test::start_program(launcher("cached_probe"), {"--join", "inner", "--exit", "5"}, options());
    std::uint32_t pid = test::process_id(started);
    auto result = test::wait_program(started);
    EXPECT_EQ(result.status, 0u) << result.out << result.err;
    EXPECT_NE(result.out.find("joined=5"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("argv[1]=[inner]"), std::string::npos) << result.out;
    // The inner start joined the outer one's run and unpacked nothing.
    std::smatch match;
    std::string out = result.out;
    std::regex parent("ORBALT_ONEFILE_PARENT=\\[([0-9]+)\\]");
    int seen = 0;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), parent); it != std::sregex_iterator(); ++it, ++seen)
        EXPECT_EQ((*it)[1].str(), std::to_string(pid));
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(take_snapshot(temp), before);
}

TEST_F(Cached, ACacheThatCannotBeWrittenFailsLikeAnUnpack) {
    // The template's base is a file: nothing can be created below it.
    fs::create_directories(base.parent_path());
    std::ofstream(base) << "not a folder";
    auto result = run("cached_probe");
    EXPECT_EQ(result.status, 2u);
    // The message of a per-run unpack directory that cannot be created.
    EXPECT_NE(result.err.find("Error, couldn't create unpack directory '"), std::string::npos) << result.err;
    EXPECT_TRUE(fs::is_regular_file(base));
}

TEST_F(Cached, ACacheOthersCanWriteIsRefused) {
    if (test::on_windows())
        GTEST_SKIP() << "Wine does not enforce descriptors; the descriptors requested are checked in cache_test";
    ASSERT_EQ(run("cached_probe").status, 0u);
    fs::permissions(base, fs::perms::all);
    auto result = run("cached_probe");
    EXPECT_EQ(result.status, 2u);
    EXPECT_NE(result.err.find("is not private to this user."), std::string::npos) << result.err;
    // The folder as the user would paste it.
    EXPECT_NE(result.err.find("Error, unpack directory '" + base.string() + "' is not"), std::string::npos)
        << result.err;
    EXPECT_EQ(result.out, "");
    fs::permissions(base, fs::perms::owner_all);
    EXPECT_EQ(run("cached_probe").status, 0u);
}

TEST_F(Cached, TheDefaultTemplateKeepsTheTreeInTheUsersCache) {
    if (test::on_windows()) GTEST_SKIP() << "the default template's {CACHE_DIR} is the Wine prefix's own folder";
    fs::path cache = temp / "xdg";
    auto result = run("cached_default", {}, {{"XDG_CACHE_HOME", cache.string()}});
    EXPECT_EQ(result.status, 0u) << result.err;
    fs::path product = cache / "Probe Company" / "Probe Product" / "3.0.0.0";
    ASSERT_TRUE(fs::is_directory(product));
    EXPECT_EQ(fs::status(product).permissions() & fs::perms::all, fs::perms::owner_all);
    std::size_t count = 0;
    for (auto& entry : fs::directory_iterator(product)) {
        ++count;
        EXPECT_TRUE(fs::exists(entry.path() / ".onefile-cache"));
    }
    EXPECT_EQ(count, 1u);
}

}  // namespace

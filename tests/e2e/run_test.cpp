// Whole runs of real launchers: what a user sees on the streams, the exit status, and what is
// left in the temporary folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/paths.h"
#include "support/process.h"

namespace fs = std::filesystem;

namespace {

// A path given by the build (a host path) as this program sees it: under Wine the build host's
// root is drive Z:.
std::string build_path(const std::string& host) {
    if (!test::on_windows()) return host;
    std::string path = "Z:" + host;
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

std::string launcher(const std::string& name) {
    return build_path(std::string(E2E_LAUNCHERS) + "/e2e_" + name + E2E_EXE_SUFFIX);
}

// The value printed by the probe as NAME=[value].
std::string printed(const std::string& out, const std::string& name) {
    std::smatch match;
    std::regex pattern("(^|\n)" + name + "=\\[([^\\]\n]*)\\]");
    return std::regex_search(out, match, pattern) ? match[2].str() : std::string("(not printed)");
}

std::vector<std::string> printed_arguments(const std::string& out) {
    std::vector<std::string> args;
    for (int i = 0;; ++i) {
        std::string value = printed(out, "argv\\[" + std::to_string(i) + "\\]");
        if (value == "(not printed)") return args;
        args.push_back(value);
    }
}

// Every run gets a temporary folder of its own, so that what a run leaves behind can be counted.
class Run : public ::testing::Test {
protected:
    void SetUp() override { temp = test::fresh_directory("e2e-temp"); }
    void TearDown() override {
        std::error_code ignored;
        for (auto& entry : fs::recursive_directory_iterator(temp, ignored))
            fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(temp, ignored);
    }

    test::run_options options(std::map<std::string, std::optional<std::string>> env = {}) {
        test::run_options o;
        std::string folder = temp.string();
        env.emplace("TMPDIR", folder);
        env.emplace("TMP", folder);
        env.emplace("TEMP", folder);
        env.emplace("ORBALT_ONEFILE_PARENT", std::nullopt);
        o.env = env;
        return o;
    }

    test::run_result run(const std::string& name, std::vector<std::string> args = {},
                         std::map<std::string, std::optional<std::string>> env = {}) {
        return test::run_program(launcher(name), args, options(env));
    }

    std::vector<fs::path> left_behind() {
        std::vector<fs::path> found;
        for (auto& entry : fs::directory_iterator(temp)) found.push_back(entry.path());
        return found;
    }

    fs::path temp;
};

TEST_F(Run, TheApplicationRunsWithItsArgumentsAndNothingIsLeft) {
    // Arguments that need quoting on the way to the child; the empty one is lost on the way.
    std::vector<std::string> args = {"plain", "two words", "a\"quote", "trailing\\", "back\\\\slash \"mix\\\"",
                                     "", "tab\there", "last"};
    auto result = run("probe", args, {{"ORBALT_ONEFILE_TIME_US", "stale"}, {"ORBALT_ONEFILE_RANDOM", "stale"},
                                      {"ORBALT_ONEFILE_START", "1234"}});
    ASSERT_EQ(result.status, 0u) << result.out << result.err;
    auto seen = printed_arguments(result.out);
    ASSERT_EQ(seen.size(), args.size());   // argument 0 and the seven that are not empty
    std::vector<std::string> expected = {"plain", "two words", "a\"quote", "trailing\\", "back\\\\slash \"mix\\\"",
                                         "tab\there", "last"};
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(seen[i + 1], expected[i]);

    // The environment of the child: its parent's id and a start time of this run, the launcher's
    // folder and the name it was started by; no stale token survives.
    std::string start = printed(result.out, "ORBALT_ONEFILE_START");
    EXPECT_NE(start, "1234");
    EXPECT_TRUE(std::regex_match(start, std::regex("[0-9]{17,19}"))) << start;
    EXPECT_EQ(printed(result.out, "ORBALT_ONEFILE_TIME_US"), "(unset)");
    EXPECT_EQ(printed(result.out, "ORBALT_ONEFILE_RANDOM"), "(unset)");
    EXPECT_EQ(printed(result.out, "ORBALT_ORIGINAL_ARGV0"), launcher("probe"));
    std::string parent = printed(result.out, "ORBALT_ONEFILE_PARENT");
    std::string entry = printed(result.out, "entry");
    EXPECT_NE(entry.find("ZEDA_" + parent + "_" + start), std::string::npos) << entry;
    EXPECT_TRUE(fs::equivalent(test::host_path(fs::path(printed(result.out, "ORBALT_ONEFILE_DIRECTORY")).u16string()),
                               test::host_path(fs::path(launcher("probe")).parent_path().u16string())));

    // Argument 0 of the child is the launcher's own path; the unpack directory is gone.
    EXPECT_TRUE(fs::equivalent(test::host_path(fs::path(seen[0]).u16string()), launcher("probe")));
    EXPECT_TRUE(left_behind().empty());
}

TEST_F(Run, TheExitStatusPassesThroughWhole) {
    std::vector<std::uint32_t> codes = {0, 7, 255};
    if (test::on_windows()) codes.insert(codes.end(), {256, 0xC0000005u});
    for (std::uint32_t code : codes) {
        auto result = run("probe", {"--exit", std::to_string(code)});
        EXPECT_EQ(result.status, code) << result.err;
    }
    EXPECT_TRUE(left_behind().empty());
}

TEST_F(Run, ALauncherStartedByTheApplicationJoinsTheRun) {
    auto result = run("probe", {"--join", "--exit", "5"});
    ASSERT_EQ(result.status, 0u) << result.out << result.err;
    EXPECT_NE(result.out.find("joined=5"), std::string::npos) << result.out;
    // Both processes printed the same entry path: the second unpacked nothing of its own.
    std::smatch match;
    std::string out = result.out;
    std::vector<std::string> entries;
    std::regex entry("entry=\\[([^\\]]*)\\]");
    for (std::sregex_iterator it(out.begin(), out.end(), entry), end; it != end; ++it) entries.push_back((*it)[1]);
    ASSERT_EQ(entries.size(), 2u) << out;
    EXPECT_EQ(entries[0], entries[1]);
    EXPECT_TRUE(left_behind().empty());
}

TEST_F(Run, ParentValuesThatNameNoLiveLauncherStartARunOfItsOwn) {
    for (const std::string& value : {"abc", "12x", "99999999999", "1", "2147483000"}) {
        auto result = run("probe", {}, {{"ORBALT_ONEFILE_PARENT", value}});
        ASSERT_EQ(result.status, 0u) << value << result.err;
        EXPECT_NE(printed(result.out, "ORBALT_ONEFILE_PARENT"), value);
    }
    EXPECT_TRUE(left_behind().empty());
}

TEST_F(Run, ACopyOfTheExecutableIsAStranger) {
    // While one run holds its parent alive, a copy of the same launcher elsewhere that names it
    // as parent starts a run of its own.
    fs::path copy = temp / ("copy" + std::string(E2E_EXE_SUFFIX));
    fs::copy_file(launcher("probe"), copy);
    auto first = test::start_program(launcher("probe"), {"--sleep", "3000"}, options());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::string id = std::to_string(test::process_id(first));
    auto second = test::run_program(copy.string(), {}, options({{"ORBALT_ONEFILE_PARENT", id}}));
    auto done = test::wait_program(first);
    ASSERT_EQ(second.status, 0u) << second.err;
    ASSERT_EQ(done.status, 0u) << done.err;
    EXPECT_NE(printed(second.out, "ORBALT_ONEFILE_PARENT"), id);
    EXPECT_NE(printed(second.out, "entry"), printed(done.out, "entry"));
    fs::remove(copy);
    EXPECT_TRUE(left_behind().empty());
}

TEST_F(Run, ALinkToTheLauncherRunsOnce) {
    // Started through a symbolic link, the child still recognises its parent (both sides compare
    // resolved paths); otherwise it would unpack again and start a child of its own.
    fs::path link = temp / ("link" + std::string(E2E_EXE_SUFFIX));
    std::error_code error;
    fs::create_symlink(launcher("probe"), link, error);
    if (error) GTEST_SKIP() << "no symbolic links here: " << error.message();
    auto result = test::run_program(link.string(), {}, options());
    fs::remove(link);
    ASSERT_EQ(result.status, 0u) << result.err;
    EXPECT_EQ(printed_arguments(result.out).size(), 1u);
    std::string out = result.out;
    std::regex entry("entry=");
    EXPECT_EQ(std::distance(std::sregex_iterator(out.begin(), out.end(), entry), std::sregex_iterator()), 1);
    EXPECT_TRUE(left_behind().empty());
}

TEST_F(Run, TheExampleFindsItsHelperInTheUnpackDirectoryOnly) {
    // A decoy with the helper's file name next to the launcher and in the current directory is
    // never loaded.
    fs::path here = temp / "cwd";
    fs::create_directories(here);
    fs::path decoy = fs::path(build_path(E2E_DECOY_DIR));
    for (auto& file : fs::directory_iterator(decoy)) fs::copy_file(file.path(), here / file.path().filename());
    auto o = options();
    o.cwd = here.string();
    auto result = test::run_program(launcher("hello"), {"--exit", "3"}, o);
    EXPECT_EQ(result.status, 3u) << result.out << result.err;
    EXPECT_EQ(result.out.find("DECOY"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("file data"), std::string::npos) << result.out;
    fs::remove_all(here);
    EXPECT_TRUE(left_behind().empty());
}

// What a failed run prints, where, and what it leaves.
struct failure_case {
    const char* name;
    const char* launcher;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::uint32_t status;
    const char* out;   // regex on standard output, or null: empty
    const char* err;   // regex on standard error, or null: empty
    bool leaves_directory;
};

TEST_F(Run, FailuresEndWithTheirMessage) {
    const std::uint32_t abnormal = test::on_windows() ? 0xC0000409u : 128 + 6;
    const failure_case cases[] = {
        {"bad magic", "bad_magic", {}, {}, 2, "^Error, couldn't find attached data header\\.\r?\n$", nullptr, false},
        {"bad kind", "bad_kind", {}, {}, 2, "^Error, couldn't find attached data header\\.\r?\n$", nullptr, false},
        {"frame cut short", "bad_cut", {}, {}, 2, "Error, couldn't decode attached data\\.\r?\n$", nullptr, true},
        {"no end record", "no_end", {}, {}, 2, "^Error, couldn't decode attached data\\.\r?\n$", nullptr, true},
        {"no run_code", "noentry", {}, {}, 2, "^Error, DLL entry point not found\\.\r?\n$", nullptr, false},
        {"no records", "empty", {}, {}, 2, nullptr, "^Error, load DLL\\. \\(\\[Error [0-9]+\\] .*\\)\r?\n$", false},
        {"child cannot start", "probe", {}, {{"ONEFILE_TEST_FAULTS", "create_process=5"}}, 2, nullptr,
         "^Error, couldn't launch child \\(\\[Error 5\\] .*\\)\r?\n$", true},
        {"write fails", "probe", {}, {{"ONEFILE_TEST_FAULTS", "write_file=112"}}, 2, nullptr,
         "^Error, couldn't unpack file to target path\\. \\(\\[Error 112\\] .*\\)\r?\n$", true},
        {"handler refused", "probe", {}, {{"ONEFILE_TEST_FAULTS", "set_console_ctrl_handler=5"}}, 2,
         "^Error, failed to register signal handler\\.\r?\n$", nullptr, false},
        {"no memory", "probe", {}, {{"ONEFILE_TEST_FAULTS", "heap_alloc=8"}}, 2, nullptr, nullptr, false},
        {"temp folder unusable", "probe", {}, {{"ONEFILE_TEST_FAULTS", "create_directory=5"}}, 2, nullptr,
         "^Error, failed to open '.*' for writing\\.\r?\n$", false},
        {"full path fails", "probe", {}, {{"ONEFILE_TEST_FAULTS", "get_full_path_name=5"}}, abnormal, nullptr, nullptr,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = run(c.launcher, c.args, c.env);
        EXPECT_EQ(result.status, c.status) << result.out << result.err;
        if (std::string(c.name) == "no memory") {
            // The first allocation through the seam is a copy of an environment value, read as
            // absent; the window is the one that fails the run.
            EXPECT_NE(result.out.find("Error, couldn't allocate memory."), std::string::npos) << result.out;
        } else {
            EXPECT_TRUE(std::regex_search(result.out, std::regex(c.out ? c.out : "^$"))) << "[" << result.out << "]";
            EXPECT_TRUE(std::regex_search(result.err, std::regex(c.err ? c.err : "^$"))) << "[" << result.err << "]";
        }
        EXPECT_EQ(!left_behind().empty(), c.leaves_directory);
        TearDown();
        SetUp();
    }
}

}  // namespace

// Whole runs of real launchers: what a user sees on the streams, the exit status, and what is
// left in the temporary folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "support/paths.h"
#include "support/process.h"
#include "launchers.h"
#include "tree_manifest.h"

namespace fs = std::filesystem;

namespace {

using e2e::build_path;
using e2e::launcher;
using e2e::printed;

std::vector<std::string> printed_arguments(const std::string& out) {
    std::vector<std::string> args;
    for (int i = 0;; ++i) {
        std::string value = printed(out, "argv\\[" + std::to_string(i) + "\\]");
        if (value == "(not printed)") return args;
        args.push_back(value);
    }
}

// Natively, root is not stopped by permissions; an immutable file or folder stops it.
bool set_immutable(const fs::path& path, bool on) {
#ifdef _WIN32
    (void)path;
    (void)on;
    return false;
#else
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok && ((flags & FS_IMMUTABLE_FL) != 0) != on) {
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
    return ok;
#endif
}

#ifndef _WIN32
// Whether the process with that id still runs after up to 5 s (a zombie has ended).
bool still_running(std::uint32_t id) {
    for (int i = 0; i < 500; ++i) {
        std::ifstream stat("/proc/" + std::to_string(id) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        std::size_t close = text.rfind(')');
        if (close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' || text[close + 2] == 'X')
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
#endif

// The temporary folder of a failing run: its own, or one that cannot be used.
enum class folder {
    own,
    is_a_file,    // the temporary folder is a regular file: a component of every target path is a file
    unwritable,   // nothing can be created in it (natively an immutable folder, under Wine Z:\sys\kernel)
    below_open,   // it lies below a folder that everybody may change
    of_length,    // a path of `temp_length` units that need not exist; only its length matters
};

// Every run gets a temporary folder of its own, so that what a run leaves behind can be counted.
class Run : public ::testing::Test {
protected:
    void SetUp() override { temp = test::fresh_directory("e2e-temp"); }
    void TearDown() override {
        std::error_code ignored;
        set_immutable(temp, false);
        release_holds();
        fs::remove_all(temp, ignored);
    }

    test::run_options options(std::map<std::string, std::optional<std::string>> env = {}) {
        return e2e::options_in(temp, std::move(env));
    }

    test::run_result run(const std::string& name, std::vector<std::string> args = {},
                         std::map<std::string, std::optional<std::string>> env = {}) {
        return test::run_program(launcher(name), args, options(env));
    }

    // The unpack directories below a folder (this run's temporary folder by default), at any depth.
    std::vector<fs::path> unpack_directories(fs::path below = {}) {
        std::vector<fs::path> found;
        std::error_code ignored;
        for (auto& entry : fs::recursive_directory_iterator(below.empty() ? temp : below, ignored))
            if (entry.path().filename().string().rfind("ZEDA_", 0) == 0 && !is_token(entry.path()))
                found.push_back(entry.path());
        return found;
    }

    static bool is_token(const fs::path& path) { return path.extension() == ".onefile-run"; }

    // The run tokens in this run's temporary folder.
    std::vector<fs::path> tokens() {
        std::vector<fs::path> found;
        for (auto& entry : fs::directory_iterator(temp))
            if (is_token(entry.path())) found.push_back(entry.path());
        return found;
    }

    // The regular files below `dir`, relative to it, with '/' separators.
    static std::vector<std::string> files_below(const fs::path& dir) {
        std::vector<std::string> found;
        for (auto& entry : fs::recursive_directory_iterator(dir))
            if (entry.is_regular_file()) found.push_back(fs::relative(entry.path(), dir).generic_string());
        std::sort(found.begin(), found.end());
        return found;
    }

    // Starts a run whose child sleeps for a minute; *child gets the child's id once it runs (0
    // when it does not start within 30 s).
    test::running start_live_run(std::uint32_t* child) {
        fs::path pid_file = temp / "child.pid";
        auto started = test::start_program(launcher("probe"), {"--pid-file", pid_file.string(), "--sleep", "60000"},
                                           options());
        *child = wait_for_pid_file(pid_file);
        return started;
    }

    // The process id that the probe's --pid-file (or --helper) writes into `file`, once it is
    // there; 0 when it does not come within 30 s.
    static std::uint32_t wait_for_pid_file(const fs::path& file) {
        std::uint32_t id = 0;
        for (int i = 0; i < 3000 && id == 0; ++i) {
            std::ifstream in(file);
            if (!(in >> id)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return id;
    }

    // True once an unpack directory with its entry appears below `below`; false after 30 s.
    bool wait_for_unpack_directory(fs::path below = {}) {
        for (int i = 0; i < 3000; ++i) {
            for (auto& dir : unpack_directories(below))
                if (fs::exists(dir / ("probe" E2E_LIB_SUFFIX))) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Points the temporary folder variables of a run at a folder that cannot be used.
    void set_temp_folder(std::map<std::string, std::optional<std::string>>& env, folder kind, std::size_t length) {
        std::string path;
        switch (kind) {
            case folder::own:
                return;
            case folder::is_a_file:
                path = (temp / "a-file").string();
                std::ofstream(path) << "not a folder\n";
                break;
            case folder::unwritable:
                if (test::on_windows()) {
                    path = "Z:\\sys\\kernel";
                } else {
                    fs::create_directories(temp / "locked");
                    path = (temp / "locked").string();
                    if (!set_immutable(path, true)) fs::permissions(path, fs::perms::owner_read | fs::perms::owner_exec);
                }
                break;
            case folder::below_open:
                path = build_path(E2E_OPEN_TEMP);
                break;
            case folder::of_length:
                if (test::on_windows()) {
                    // Wine's GetTempPathW passes over a TMP or TEMP longer than MAX_PATH (it falls
                    // back to its default folder), so the length comes through the seam; the
                    // folder ends in its separator.
                    env["ONEFILE_TEST_TEMP_PATH"] = "C:\\" + std::string(length - 3, 'a') + "\\";
                    return;
                }
                path = "/" + std::string(length - 1, 'a');
                break;
        }
        env["TMPDIR"] = env["TMP"] = env["TEMP"] = path;
    }

    // Clears what the probe's --hold did natively (an immutable file in a read-only folder).
    void release_holds() {
        std::error_code ignored;
        for (auto& entry : fs::recursive_directory_iterator(temp, ignored)) {
            set_immutable(entry.path(), false);
            fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }

    std::vector<fs::path> left_behind() {
        std::vector<fs::path> found;
        for (auto& entry : fs::directory_iterator(temp)) found.push_back(entry.path());
        return found;
    }

    fs::path temp;
};

TEST_F(Run, TheApplicationRunsWithItsArgumentsAndNothingIsLeft) {
    // Arguments that need quoting on the way to the child, empty ones and text beyond ASCII
    // included: every one arrives as given.
    std::vector<std::string> args = {"plain", "", "two words", "a\"quote", "trailing\\", "back\\\\slash \"mix\\\"",
                                     "", "tab\there", "\xc3\x84\xe4\xb8\xad \xf0\x9f\x98\x80", "last", ""};
    auto result = run("probe", args, {{"ORBALT_ONEFILE_TIME_US", "stale"}, {"ORBALT_ONEFILE_RANDOM", "stale"},
                                      {"ORBALT_ONEFILE_START", "1234"}});
    ASSERT_EQ(result.status, 0u) << result.out << result.err;
    auto seen = printed_arguments(result.out);
    ASSERT_EQ(seen.size(), args.size() + 1) << result.out;
    for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(seen[i + 1], args[i]) << i;

    // The application gets the paths of its own system: natively no backslash in argument 0, the
    // entry path or the launcher's folder.
    if (!test::on_windows())
        for (const std::string& path : {seen[0], printed(result.out, "entry"), printed(result.out, "ORBALT_ONEFILE_DIRECTORY")}) {
            EXPECT_EQ(path.find('\\'), std::string::npos) << path;
            EXPECT_EQ(path.front(), '/') << path;
        }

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

TEST_F(Run, EveryFileArrivesByteForByte) {
    // A few hundred files from empty to a few MB, nested folders, blanks and non-ASCII names;
    // the same with four writer threads.
    std::string packed = describe_tree(fs::path(build_path(E2E_TREE_APP)));
    EXPECT_GT(std::count(packed.begin(), packed.end(), '\n'), 250);
    for (const char* name : {"treeprobe", "treeprobe_mt"}) {
        SCOPED_TRACE(name);
        auto result = run(name);
        ASSERT_EQ(result.status, 0u) << result.err;
        std::string unpacked = result.out;
        unpacked.erase(std::remove(unpacked.begin(), unpacked.end(), '\r'), unpacked.end());
        EXPECT_EQ(unpacked, packed);
        EXPECT_TRUE(left_behind().empty());
    }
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

TEST_F(Run, BytesThatAreNotUtf8ReachTheApplicationUnchanged) {
    if (test::on_windows()) GTEST_SKIP() << "Windows arguments are UTF-16 text, not bytes";
    std::vector<std::string> args = {"\xff\xfe", "a\xc3(b", "\xed\xa0\x80 \xf4\x90\x80\x80", "\xe4\xb8 \"", "ok\xc3\x84"};
    auto result = run("probe", args);
    ASSERT_EQ(result.status, 0u) << result.out << result.err;
    auto seen = printed_arguments(result.out);
    ASSERT_EQ(seen.size(), args.size() + 1);
    for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(seen[i + 1], args[i]) << i;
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
    for (const std::string value : {"abc", "12x", "99999999999", "1", "2147483000"}) {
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

// {PROGRAM_DIR} is the folder the executable is in, however it was started: by its path, by
// its bare name (through PATH natively, from its own folder on Windows), by "./name", or through
// a link in another folder; a run that unpacks there works and leaves nothing but the executable.
TEST_F(Run, ATreeBesideTheExecutableIsFoundHoweverItWasStarted) {
    const fs::path bin = temp / "bin", links = temp / "links";
    fs::create_directories(bin);
    fs::create_directories(links);
    const std::string name = "beside" + std::string(E2E_EXE_SUFFIX);
    fs::copy_file(launcher("beside"), bin / name);
    struct way {
        const char* label;
        std::string program;   // as started
        std::string cwd;       // the folder it is started from; empty: the test's own
    };
    std::vector<way> ways = {{"by its path", (bin / name).string(), ""}};
    if (test::on_windows()) {
        ways.push_back({"by its bare name from its folder", name, bin.string()});
    } else {
        ways.push_back({"by its bare name through PATH", name, ""});
        ways.push_back({"as ./name", "./" + name, bin.string()});
        std::error_code error;
        fs::create_symlink(bin / name, links / name, error);
        if (!error) ways.push_back({"through a link in another folder", (links / name).string(), ""});
    }
    for (const way& w : ways) {
        SCOPED_TRACE(w.label);
        test::run_result result;
        auto o = options();
        o.cwd = w.cwd;
#ifdef _WIN32
        if (!w.cwd.empty()) {   // CreateProcessW looks for a bare application name in the caller's folder
            fs::path here = fs::current_path();
            fs::current_path(w.cwd);
            o.cwd.clear();
            result = test::run_program(w.program, {}, o);
            fs::current_path(here);
        } else {
            result = test::run_program(w.program, {}, o);
        }
#else
        // posix_spawnp searches the PATH of the caller.
        std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
        if (w.program == name) setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
        result = test::run_program(w.program, {}, o);
        setenv("PATH", path.c_str(), 1);
#endif
        ASSERT_EQ(result.status, 0u) << result.out << result.err;
        fs::path entry = test::host_path(fs::path(printed(result.out, "entry")).u16string());
        EXPECT_EQ(entry.parent_path().filename().string().rfind("ZEDA_", 0), 0u) << entry.string();
        EXPECT_TRUE(fs::equivalent(entry.parent_path().parent_path(), bin)) << entry.string();
        EXPECT_EQ(std::distance(fs::directory_iterator(bin), {}), 1) << "left beside the executable";
    }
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

// Natively the files that were programs in the folder are programs in the unpack directory
// (0700), and only those (0600): the entry starts a helper program and a script of its payload.
TEST_F(Run, ThePayloadsProgramsCanBeStartedAndTheOtherFilesCannot) {
    if (test::on_windows()) GTEST_SKIP() << "Windows knows programs by their names";
    auto result = test::run_program(launcher("modes"), {"--run", "bin/helper", "--run", "tool.sh", "--run", "data.txt"},
                                    options());
    ASSERT_EQ(result.status, 0u) << result.out << result.err;
    for (const char* line : {"mode bin/helper=0700\n", "ran bin/helper=0\n", "mode tool.sh=0700\n", "script ran in /",
                             "ran tool.sh=7\n", "mode data.txt=0600\n", "ran data.txt=-1\n"})
        EXPECT_NE(result.out.find(line), std::string::npos) << line << " in " << result.out;
    EXPECT_TRUE(left_behind().empty());
}

// A launcher reads its configuration block before anything else: a prebuilt launcher run as it
// is (its block not written) and a product whose block has one flipped byte end as a damaged
// payload does, before they make or look for anything in the temporary folder.
TEST_F(Run, ALauncherWithoutAGoodConfigurationEndsBeforeTouchingTheDisk) {
    fs::path bin = temp / "bin";
    fs::create_directories(bin);
    fs::path flipped = bin / ("flipped" + std::string(E2E_EXE_SUFFIX));
    {
        std::ifstream in(launcher("probe"), std::ios::binary);
        std::string image((std::istreambuf_iterator<char>(in)), {});
        // The written block: its magic, then layout 1 and, at 20, state 1 (the magic stands in the
        // launcher's constants too).
        std::size_t block = image.find(std::string("ONEFCFG\0", 8));
        while (block != std::string::npos && !(image.compare(block + 8, 4, std::string("\1\0\0\0", 4)) == 0 &&
                                               image.compare(block + 20, 4, std::string("\1\0\0\0", 4)) == 0))
            block = image.find(std::string("ONEFCFG\0", 8), block + 1);
        ASSERT_NE(block, std::string::npos);
        image[block + 168 + 1] ^= 0x01;   // in the first text (the company's name)
        std::ofstream(flipped, std::ios::binary) << image;
    }
    fs::permissions(flipped, fs::perms::owner_all);
    for (const std::string& program : {build_path(E2E_PREBUILT), flipped.string()}) {
        SCOPED_TRACE(program);
        auto result = test::run_program(program, {}, options());
        EXPECT_EQ(result.status, 2u) << result.out << result.err;
        EXPECT_TRUE(std::regex_match(result.out, std::regex("Error, couldn't decode attached data\\.\r?\n"))) << result.out;
        EXPECT_EQ(left_behind(), std::vector<fs::path>{bin});
    }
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
    folder temp_folder = folder::own;
    std::size_t temp_length = 0;
    bool joins = false;   // started while another run lives, naming its parent: takes the child role
};

TEST_F(Run, FailuresEndWithTheirMessage) {
    const std::uint32_t abnormal = test::on_windows() ? 0xC0000409u : 128 + 6;
    // Arguments that with argument 0 replaced by the full executable path no longer fit the
    // child's command line of 32767 units, while the line that starts the launcher still fits
    // (under Wine the launcher is started by its bare file name, see below).
    const std::vector<std::string> long_arguments(32, std::string(1022, 'x'));
    const char* load_dll = "^Error, load DLL\\. \\(\\[Error [0-9]+\\] .*\\)\r?\n$";
    // A path in a message is one a user of the system can paste: natively an absolute path with
    // '/' and no backslash, on Windows the launcher's own form.
    const std::string path_to = test::on_windows() ? ".*" : "/[^'\\\\]*";
    const std::string cannot_create_text = "^Error, couldn't create unpack directory '" + path_to +
                                           "ZEDA_[0-9]+_[0-9]+'\\.\r?\n$";
    const char* cannot_create = cannot_create_text.c_str();
    const std::string separator = test::on_windows() ? "\\\\" : "/";
    const std::string cannot_open_text = "^Error, failed to open '" + path_to + "ZEDA_[0-9]+_[0-9]+" + separator +
                                         "probe[^'/\\\\]*' for writing\\.\r?\n$";
    const char* decode = "^Error, couldn't decode attached data\\.\r?\n$";

    // Rows of the message table, each reached for real where a run can be made to fail so, else
    // through the fault seam; then the abnormal ends that a whole run can reach. Not reachable in
    // a whole run, and left to the unit tests and their death tests:
    //  - the process id text that does not widen (at most 11 digits) and a variable name that
    //    does not widen (the names are fixed ASCII);
    //  - a unit of ORBALT_ONEFILE_PARENT that is not a digit: a parent overwrites the variable
    //    with its own id first, and a child only gets there after the role test accepted a live
    //    parent's id;
    //  - no argument 0: the unpack template does not use {PROGRAM}, and the system always gives one;
    //  - the executable directory overflow (its buffer is the executable path's own size), a
    //    final or short path that does not fit or grows between its queries, and a heap that
    //    cannot supply the short path buffer: the launcher's own path is too short for any of them.
    const failure_case cases[] = {
        // "Error, couldn't runtime expand spec '%ls'.": the unpack template, for real, with a temporary
        // folder so long that the text after {TEMP} no longer fits; the template "{HOME}" through
        // the seam, before the first directory is made.
        {"unpack template cannot be expanded", "probe", {}, {}, abnormal, nullptr,
         "^Error, couldn't runtime expand spec '\\{TEMP\\}\\\\ZEDA_\\{PID\\}_\\{TIME\\}'\\.\r?\n$", false,
         folder::of_length, 4090},
        {"home cannot be expanded", "probe", {}, {{"ONEFILE_TEST_FAULTS", "sh_get_folder_path=5"}}, abnormal, nullptr,
         "^Error, couldn't runtime expand spec '\\{HOME\\}'\\.\r?\n$", false},
        {"handler refused", "probe", {}, {{"ONEFILE_TEST_FAULTS", "set_console_ctrl_handler=5"}}, 2,
         "^Error, failed to register signal handler\\.\r?\n$", nullptr, false},
        {"bad magic", "bad_magic", {}, {}, 2, "^Error, couldn't find attached data header\\.\r?\n$", nullptr, false},
        {"bad kind", "bad_kind", {}, {}, 2, "^Error, couldn't find attached data header\\.\r?\n$", nullptr, false},
        {"no memory", "probe", {}, {{"ONEFILE_TEST_FAULTS", "heap_alloc=8"}}, 2, nullptr, nullptr, false},
        // A damaged payload: the run takes back what it wrote, and the entry never runs. Only the
        // content checksum tells the flip in a raw block; only the frame's end the bytes inserted.
        {"frame cut short", "bad_cut", {}, {}, 2, "Error, couldn't decode attached data\\.\r?\n$", nullptr, false},
        {"no end record", "no_end", {}, {}, 2, decode, nullptr, false},
        {"flip in a raw block", "flip_raw", {}, {}, 2, decode, nullptr, false},
        {"flip in a compressed block", "flip_compressed", {}, {}, 2, decode, nullptr, false},
        {"flip in the checksum", "flip_checksum", {}, {}, 2, decode, nullptr, false},
        {"bytes inserted inside the frame", "flip_pad", {}, {}, 2, decode, nullptr, false},
        // The unpack directory is the run's own: it cannot be made, nothing is written.
        {"temp folder unusable", "probe", {}, {{"ONEFILE_TEST_FAULTS", "create_unpack_directory=5"}}, 2, nullptr,
         cannot_create, false},
        {"temp folder is a file", "probe", {}, {}, 2, nullptr, cannot_create, false, folder::is_a_file},
        {"temp folder unwritable", "probe", {}, {}, 2, nullptr, cannot_create, false, folder::unwritable},
        // Below a folder that someone else may rename or replace: refused, naming that folder.
        {"temp folder below a folder open to all", "probe", {}, {}, 2, nullptr,
         "^Error, unpack directory '.*open-to-all' is not private to this user\\.\r?\n$", false, folder::below_open},
        // Every failure after the unpack directory was made takes back what the run wrote.
        {"write fails", "probe", {}, {{"ONEFILE_TEST_FAULTS", "write_file=112"}}, 2, nullptr,
         "^Error, couldn't unpack file to target path\\. \\(\\[Error 112\\] .*\\)\r?\n$", false},
        // "Error, failed to open '%ls' for writing.": the first file cannot be opened.
        {"a file cannot be opened", "probe", {}, {{"ONEFILE_TEST_FAULTS", "create_file=5"}}, 2, nullptr,
         cannot_open_text.c_str(), false},
        {"child cannot start", "probe", {}, {{"ONEFILE_TEST_FAULTS", "create_process=5"}}, 2, nullptr,
         "^Error, couldn't launch child \\(\\[Error 5\\] .*\\)\r?\n$", false},
        // A program (--exec) that cannot be started, as when a scanner removed it after unpacking.
        {"program cannot start", "exec", {}, {{"ONEFILE_TEST_FAULTS", "create_process=2"}}, 2, nullptr,
         "^Error, couldn't launch child \\(\\[Error 2\\] .*\\)\r?\n$", false},
        // A child that cannot load its entry ends with 2; its parent cleans up and passes the 2 on.
        {"no records", "empty", {}, {}, 2, nullptr, load_dll, false},
        {"entry needs a missing library", "needs_gone", {}, {}, 2, nullptr, load_dll, false},
        {"entry cannot be loaded", "probe", {}, {{"ONEFILE_TEST_FAULTS", "load_library_ex=126"}}, 2, nullptr,
         "^Error, load DLL\\. \\(\\[Error 126\\] .*\\)\r?\n$", false},
        {"no run_code", "noentry", {}, {}, 2, "^Error, DLL entry point not found\\.\r?\n$", nullptr, false},
        // A child that cannot read its parent's image (a tracer, a sandbox, a security product)
        // never starts a run of its own inside the run: it ends with the system's reason, and its
        // parent cleans up and passes the 2 on.
        {"the child cannot identify its parent", "probe", {}, {{"ONEFILE_TEST_FAULTS", "get_module_file_name_ex=5"}}, 2,
         nullptr,
         "^Error, couldn't identify the launcher process named by ORBALT_ONEFILE_PARENT\\. \\(\\[Error 5\\] .*\\)\r?\n$",
         false},

        // Abnormal ends: no text on either stream (under Wine no debugger output either).
        // A {PID} that does not fit after the temporary folder.
        {"process id does not fit", "probe", {}, {}, abnormal, nullptr, nullptr, false, folder::of_length, 4088},
        // The run token {TIME} that does not fit after a long folder. (An inherited start time too
        // long for any path is of another form: a new run, see PlantedRunVariables... below.)
        {"start time does not fit", "probe", {}, {}, abnormal, nullptr, nullptr, false, folder::of_length, 4080},
        // The unpack directory's text fits, but its run token's name, 12 units longer, does not:
        // nothing is made (the first target path that does not fit is the unit tests' case).
        {"unpack directory too long for its token", "probe", {}, {}, abnormal, nullptr, nullptr, false,
         folder::of_length, 4060},
        // The child's command line is formed before unpacking: a line that cannot be formed
        // leaves nothing behind.
        {"module file name unreadable", "probe", {}, {{"ONEFILE_TEST_FAULTS", "get_module_file_name=5"}}, abnormal,
         nullptr, nullptr, false},
        {"child command line too long", "probe", long_arguments, {}, abnormal, nullptr, nullptr, false},
        {"full path fails", "probe", {}, {{"ONEFILE_TEST_FAULTS", "get_full_path_name=5"}}, abnormal, nullptr, nullptr,
         false},
    };
    // The rows that concern writing, once more with four writer threads (the launchers *_mt).
    const std::set<std::string> writing = {"frame cut short", "no end record", "temp folder unusable",
                                           "temp folder is a file", "temp folder unwritable", "write fails",
                                           "a file cannot be opened", "temp folder below a folder open to all",
                                           "target path does not fit"};
    for (const std::string suffix : {"", "_mt"})
    for (const auto& c : cases) {
        if (!suffix.empty() && writing.count(c.name) == 0) continue;
        const std::string name = c.launcher + suffix;
        SCOPED_TRACE(c.name + suffix);
        auto env = c.env;
        set_temp_folder(env, c.temp_folder, c.temp_length);
        test::run_result result;
        if (c.joins) {
            // A live run whose parent the process names; it cleans up after itself.
            auto live = test::start_program(launcher("probe"), {"--sleep", "3000"}, options());
            wait_for_unpack_directory();
            env["ORBALT_ONEFILE_PARENT"] = std::to_string(test::process_id(live));
            result = run(name, c.args, env);
            auto done = test::wait_program(live);
            EXPECT_EQ(done.status, 0u) << done.err;
        } else if (test::on_windows() && c.args == long_arguments) {
            // Started by its bare name from its own folder, so that the line that starts it is
            // shorter than the child's, which begins with the full path.
            fs::path here = fs::current_path();
            fs::current_path(fs::path(launcher(name)).parent_path());
            result = test::run_program(fs::path(launcher(name)).filename().string(), c.args, options(env));
            fs::current_path(here);
        } else {
            result = run(name, c.args, env);
        }
        EXPECT_EQ(result.status, c.status) << result.out << result.err;
        if (std::string(c.name) == "no memory") {
            // The first allocation through the seam is a copy of an environment value, read as
            // absent; the window is the one that fails the run.
            EXPECT_NE(result.out.find("Error, couldn't allocate memory."), std::string::npos) << result.out;
        } else {
            EXPECT_TRUE(std::regex_search(result.out, std::regex(c.out ? c.out : "^$"))) << "[" << result.out << "]";
            EXPECT_TRUE(std::regex_search(result.err, std::regex(c.err ? c.err : "^$"))) << "[" << result.err << "]";
        }
        EXPECT_EQ(unpack_directories().size(), c.leaves_directory ? 1u : 0u);
        if (!c.leaves_directory) EXPECT_TRUE(tokens().empty());   // nor its token
        TearDown();
        SetUp();
    }
}

// The unpack directory is the run's own: whatever already stands at its name (a directory someone
// made, a file, a link to the victim's files) makes the run refuse with a line naming it, and it
// stays exactly as it was.
TEST_F(Run, AnythingAtTheUnpackDirectorysNameIsRefusedAndLeftAsItWas) {
    const std::string refused = "^Error, unpack directory '.*ZEDA_fixed' already exists\\.\r?\n$";
    const fs::path at = temp / "ZEDA_fixed";
    for (bool directory : {true, false}) {
        SCOPED_TRACE(directory ? "directory" : "file");
        if (directory) {
            fs::create_directories(at);
            std::ofstream(at / ("probe" E2E_LIB_SUFFIX)) << "someone else's";
        } else {
            std::ofstream(at) << "a file";
        }
        auto result = run("fixed");
        EXPECT_EQ(result.status, 2u) << result.out;
        EXPECT_TRUE(std::regex_search(result.err, std::regex(refused))) << result.err;
        // Natively the very path, as the user would paste it.
        if (!test::on_windows()) EXPECT_NE(result.err.find("'" + at.string() + "'"), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "");
        std::ifstream kept(directory ? at / ("probe" E2E_LIB_SUFFIX) : at);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), directory ? "someone else's" : "a file");
        if (directory) EXPECT_EQ(std::distance(fs::directory_iterator(at), {}), 1);
        kept.close();
        fs::remove_all(at);
    }

    const fs::path link_temp = build_path(E2E_LINK_TEMP), victim = build_path(E2E_VICTIM);
    auto result = test::run_program(launcher("fixed"), {}, [&] {
        auto o = options();
        for (const char* name : {"TMPDIR", "TMP", "TEMP"}) o.env[name] = link_temp.string();
        return o;
    }());
    EXPECT_EQ(result.status, 2u) << result.out;
    EXPECT_TRUE(std::regex_search(result.err, std::regex(refused))) << result.err;
    std::ifstream kept(victim / "thesis.tex");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "precious");
    EXPECT_EQ(std::distance(fs::directory_iterator(victim), {}), 1);
    EXPECT_TRUE(fs::exists(link_temp / "ZEDA_fixed" / "thesis.tex"));
}

// Something at the run token's name (a file planted there, a directory) does not stop the run:
// it takes another name for its token, runs, and leaves only what was planted.
TEST_F(Run, APlantedTokenNameMakesTheRunTakeAnother) {
    for (bool directory : {false, true}) {
        SCOPED_TRACE(directory ? "directory" : "file");
        const fs::path planted = temp / "ZEDA_fixed.onefile-run";
        if (directory) fs::create_directories(planted);
        else std::ofstream(planted) << "someone else's";
        auto result = run("fixed", {"--exit", "5"});
        EXPECT_EQ(result.status, 5u) << result.out << result.err;
        EXPECT_EQ(left_behind(), std::vector<fs::path>{planted});
        fs::remove_all(planted);
    }
}

// A record name from a blob made elsewhere never becomes a path: the run ends as for a damaged
// payload, what it wrote is gone, and nothing appears outside. So do records that cannot all be
// written (a file and a folder of one name), a name past what a file system holds, and on Windows
// names that Windows cannot hold or maps to a device (natively those are ordinary names, and the
// run goes on: the entry record
// keep.txt is no library, so it ends as a child that cannot load its entry does).
TEST_F(Run, UnsafeRecordNamesEndTheRunAndNothingIsWrittenOutside) {
    for (int i = 1; i <= 13; ++i) {
        SCOPED_TRACE(i);
        const bool refused_here = i <= 7 || i == 13 || test::on_windows();   // 13: 300 units, 300 bytes
        const fs::path below = temp / "a" / "b";
        fs::create_directories(below);
        auto result = run("bad_name_" + std::to_string(i), {}, {{"TMPDIR", below.string()}, {"TMP", below.string()},
                                                              {"TEMP", below.string()}});
        if (!refused_here) {
            EXPECT_EQ(result.status, 2u) << result.out << result.err;
            EXPECT_NE(result.err.find("Error, load DLL."), std::string::npos) << result.err;
            EXPECT_TRUE(fs::is_empty(below));
            fs::remove_all(temp / "a");
            continue;
        }
        EXPECT_EQ(result.status, 2u) << result.out << result.err;
        EXPECT_TRUE(std::regex_search(result.out, std::regex("^Error, couldn't decode attached data\\.\r?\n$")))
            << result.out;
        EXPECT_EQ(result.err, "");
        for (auto& entry : fs::recursive_directory_iterator(temp))
            EXPECT_TRUE(entry.path() == temp / "a" || entry.path() == below) << entry.path().string();
        EXPECT_FALSE(fs::exists(test::on_windows() ? "C:\\x" : "/x"));
        fs::remove_all(temp / "a");
    }
}

TEST_F(Run, APayloadWithoutDamageOrWithoutChecksumRuns) {
    // The incompressible file travels in raw blocks; the launcher checks the frame's checksum to
    // the end and runs. Packed with --no-checksum, the same payload with one bit flipped in that
    // file runs too, with the wrong byte: without the checksum there is no integrity check.
    for (const char* name : {"rawprobe", "plain_flip_raw"}) {
        SCOPED_TRACE(name);
        auto result = run(name, {"--exit", "9"});
        EXPECT_EQ(result.status, 9u) << result.out << result.err;
        EXPECT_NE(result.out.find("finished"), std::string::npos) << result.out;
        EXPECT_EQ(result.err, "");
    }
    EXPECT_TRUE(left_behind().empty());
}

TEST_F(Run, CleanupGivesUpOnAFileThatCannotBeDeleted) {
    // The child keeps its entry from being deleted (see probe.cpp); the parent's cleanup makes its
    // 21 attempts, 100 ms apart, and returns without a message; the run's status is the child's.
    auto begin = std::chrono::steady_clock::now();
    auto result = run("probe", {"--hold", "probe" E2E_LIB_SUFFIX, "--exit", "4"});
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_EQ(result.status, 4u) << result.out << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_NE(result.out.find("finished"), std::string::npos) << result.out;
    auto left = unpack_directories();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(fs::exists(left[0] / ("probe" E2E_LIB_SUFFIX)));
    EXPECT_EQ(tokens().size(), 1u);   // kept for a later run, which removes what is left
    // The retries sleep 20 times 100 ms; the bound above only says that the retries end.
    EXPECT_GE(seconds, 1.9);
    EXPECT_LT(seconds, 60.0);
    std::printf("cleanup gave up after %.2f s in all\n", seconds);
    release_holds();
    std::error_code error;
    fs::remove_all(left[0], error);
    EXPECT_FALSE(error) << error.message();
    EXPECT_TRUE(unpack_directories().empty());
}

TEST_F(Run, AHeldFileLeavesOnlyItselfAndTheNextRunRemovesIt) {
    auto result = run("longpath", {"--hold", "probe" E2E_LIB_SUFFIX});
    EXPECT_EQ(result.status, 0u) << result.out << result.err;
    auto left = unpack_directories();
    ASSERT_EQ(left.size(), 1u);
    // Everything but the held file went, the deep path and the other folders with it.
    EXPECT_EQ(files_below(left[0]), std::vector<std::string>{"probe" E2E_LIB_SUFFIX});
    EXPECT_EQ(std::distance(fs::directory_iterator(left[0]), fs::directory_iterator()), 1);
    ASSERT_EQ(tokens().size(), 1u);

    // Once the file is free, the next run removes the tree and its token before its own start.
    release_holds();
    auto next = run("probe");
    EXPECT_EQ(next.status, 0u) << next.err;
    EXPECT_TRUE(left_behind().empty());
}

TEST_F(Run, ALongPathIsUnpackedAndRemovedWholeAndTheCurrentFolderStays) {
    fs::path here = test::fresh_directory("e2e-cwd");
    std::ofstream(here / "keep.txt") << "keep";
    fs::create_directories(here / "folder");
    std::ofstream(here / "folder" / "also.txt") << "also";
    auto o = options();
    o.cwd = here.string();
    // Unpacking writes the deep file or the run fails with status 2.
    auto result = test::run_program(launcher("longpath"), {"--exit", "3"}, o);
    EXPECT_EQ(result.status, 3u) << result.out << result.err;
    EXPECT_NE(printed(result.out, "entry").find("ZEDA_"), std::string::npos);
    EXPECT_TRUE(left_behind().empty());
    EXPECT_EQ(files_below(here), (std::vector<std::string>{"folder/also.txt", "keep.txt"}));
    std::string long_file = E2E_LONG_FILE;
    EXPECT_GE(long_file.size(), 300u);
    fs::remove_all(here);
}

TEST_F(Run, AKilledRunIsRemovedByTheNextButALiveOneNever) {
    // The parent is killed outright (SIGKILL; TerminateProcess under Wine): no cleanup runs. Its
    // child lives on and holds the run's token, so a new run leaves the tree alone; once the
    // child is dead as well, the next run removes the tree and the token.
    std::uint32_t child = 0;
    auto started = start_live_run(&child);
    ASSERT_NE(child, 0u);
    ASSERT_TRUE(wait_for_unpack_directory());
    // Killed by its id: wait_program would wait for the child, which shares its output pipes.
    ASSERT_TRUE(test::kill_process_id(test::process_id(started)));
    auto killed = unpack_directories();
    ASSERT_EQ(killed.size(), 1u);

    auto beside_live = run("probe");
    EXPECT_EQ(beside_live.status, 0u) << beside_live.err;
    EXPECT_TRUE(fs::exists(killed[0] / ("probe" E2E_LIB_SUFFIX))) << "a live run's tree was removed";
    EXPECT_EQ(tokens().size(), 1u);

    ASSERT_TRUE(test::kill_process_id(child));
    test::wait_program(started);
    auto after = run("probe");
    EXPECT_EQ(after.status, 0u) << after.err;
    EXPECT_TRUE(unpack_directories().empty());
    EXPECT_TRUE(tokens().empty());
}

#ifndef _WIN32
TEST_F(Run, AKilledRunWhoseApplicationLetGoOfItsTokenKeepsItsTreeWhileItRuns) {
    // The application closes every descriptor it inherited (the token's among them) and its
    // parent is killed: nobody holds the token, but the application still has its entry mapped,
    // so a new run leaves the tree; once the application has ended, the next run removes it.
    fs::path pid_file = temp / "child.pid";
    auto started = test::start_program(launcher("probe"),
                                       {"--close-descriptors", "--pid-file", pid_file.string(), "--sleep", "60000"},
                                       options());
    std::uint32_t child = 0;
    for (int i = 0; i < 3000 && child == 0; ++i) {
        std::ifstream in(pid_file);
        if (!(in >> child)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(child, 0u);
    ASSERT_TRUE(test::kill_process_id(test::process_id(started)));
    auto tree = unpack_directories();
    ASSERT_EQ(tree.size(), 1u);

    auto beside = run("probe");
    EXPECT_EQ(beside.status, 0u) << beside.err;
    EXPECT_TRUE(fs::exists(tree[0] / ("probe" E2E_LIB_SUFFIX))) << "a live application's tree was removed";

    ASSERT_TRUE(test::kill_process_id(child));
    test::wait_program(started);
    auto after = run("probe");
    EXPECT_EQ(after.status, 0u) << after.err;
    EXPECT_TRUE(unpack_directories().empty());
    EXPECT_TRUE(tokens().empty());
}
#endif

TEST_F(Run, PlantedRunTokensMakeNoChild) {
    // A live launcher's id with a token of another form: the would-be child starts a run of its
    // own instead of forming a path from the token.
    std::uint32_t child = 0;
    auto live = start_live_run(&child);
    ASSERT_NE(child, 0u);
    std::string live_id = std::to_string(test::process_id(live));
    const std::string long_digits(5000, '1');
    struct { const char* variable; const char* value; } planted[] = {
        {"ORBALT_ONEFILE_START", "0/../../elsewhere"}, {"ORBALT_ONEFILE_START", "12 34"},
        {"ORBALT_ONEFILE_TIME_US", "12a456"}, {"ORBALT_ONEFILE_RANDOM", "short"},
        {"ORBALT_ONEFILE_RANDOM", "IQHFT9HQGr/"},
        // Digits, but more than their type holds: too long for any path.
        {"ORBALT_ONEFILE_START", long_digits.c_str()}, {"ORBALT_ONEFILE_TIME_US", "1234567"},
    };
    for (const auto& p : planted) {
        SCOPED_TRACE(std::string(p.variable) + "=" + std::string(p.value).substr(0, 40));
        auto result = run("probe", {}, {{"ORBALT_ONEFILE_PARENT", live_id}, {p.variable, p.value}});
        EXPECT_EQ(result.status, 0u) << result.err;
        EXPECT_NE(printed(result.out, "ORBALT_ONEFILE_PARENT"), live_id);   // a parent of its own
        EXPECT_NE(printed(result.out, p.variable), p.value);
    }
    // The live launcher's id with a sign or a blank: read as {PID} reads it, absent; never an end.
    for (const std::string& parent : {"+" + live_id, " " + live_id, live_id + " ", "\t" + live_id}) {
        SCOPED_TRACE("ORBALT_ONEFILE_PARENT=[" + parent + "]");
        auto result = run("probe", {"--exit", "7"}, {{"ORBALT_ONEFILE_PARENT", parent}});
        EXPECT_EQ(result.status, 7u) << result.out << result.err;
        EXPECT_NE(printed(result.out, "ORBALT_ONEFILE_PARENT"), live_id);
    }
    test::kill_process_id(child);
    test::kill_process_id(test::process_id(live));
    test::wait_program(live);
}

TEST_F(Run, StartCostOfTheSearchForEndedRuns) {
    // Not a bound: the figures go to the report. Ten runs each, with the temporary folder empty
    // and with 1,000 unrelated entries in it.
    auto mean_ms = [&] {
        auto begin = std::chrono::steady_clock::now();
        for (int i = 0; i < 10; ++i) EXPECT_EQ(run("probe").status, 0u);
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count() / 10;
    };
    run("probe");   // warm
    double empty = mean_ms();
    for (int i = 0; i < 1000; ++i) std::ofstream(temp / ("unrelated-" + std::to_string(i) + ".tmp")) << i;
    double crowded = mean_ms();
    std::printf("run with 0 entries in the temporary folder: %.1f ms; with 1,000: %.1f ms\n", empty, crowded);
    EXPECT_LT(crowded, empty * 3 + 200);
}

// Console control events reach the native launcher as signals; under Wine no console control
// event reaches another process (GenerateConsoleCtrlEvent does nothing there), so none of this can
// be driven there; the handler's logic is covered by the unit tests (cleanup_test) on both targets.
TEST_F(Run, ASignalGivesTheChildItsGraceThenCleansUp) {
    if (test::on_windows())
        GTEST_SKIP() << "Wine delivers no console control event to another process: Ctrl+C, close, log-off "
                        "and shutdown of a running launcher cannot be exercised here";
    struct one_run {
        std::string signal;
        int number;
        int child_sleep_ms;   // below the 5 s grace: the child ends by itself; above: it is terminated
        fs::path folder;
        test::running started;
        double seconds = 0;
    };
    std::vector<one_run> runs;
    // The children that end by themselves come first and sleep well beyond the signals' 300 ms
    // spacing, so that each one is still running when its parent's signal arrives.
    for (int sleep_ms : {3000, 60000})
        for (auto [name, number] : {std::pair<const char*, int>{"INT", 2}, {"TERM", 15}, {"HUP", 1}})
            runs.push_back({name, number, sleep_ms, temp / (std::string(name) + std::to_string(sleep_ms)), {}});
    auto begin = std::chrono::steady_clock::now();
    // The children ignore the signals that their parents pass on, and say so by their id files.
    for (auto& r : runs) {
        fs::create_directories(r.folder);
        auto o = options({{"TMPDIR", r.folder.string()}});
        r.started = test::start_program(launcher("probe"),
                                        {"--ignore-signals", "--pid-file", (r.folder / "child.pid").string(),
                                         "--sleep", std::to_string(r.child_sleep_ms)},
                                        o);
    }
    // The children run once their entries are on disk and their id files are written; the
    // signals then go out together, well within the shortest sleep.
    for (auto& r : runs) ASSERT_TRUE(wait_for_unpack_directory(r.folder)) << r.signal;
    for (auto& r : runs) ASSERT_NE(wait_for_pid_file(r.folder / "child.pid"), 0u) << r.signal;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (auto& r : runs) EXPECT_TRUE(test::send_signal(r.started, r.signal)) << r.signal;
    for (auto& r : runs) {
        SCOPED_TRACE(r.signal + " with a child sleeping " + std::to_string(r.child_sleep_ms) + " ms");
        auto result = test::wait_program(r.started);
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        // A child that ended by itself (it ignored the signal its parent passed on) has the last
        // word; a terminated one leaves the run to end by the signal, never with the termination's 0.
        bool finished = result.out.find("finished") != std::string::npos;
        EXPECT_EQ(finished, r.child_sleep_ms < 5000) << result.out;
        EXPECT_EQ(result.signaled, !finished);
        if (finished) EXPECT_EQ(result.status, 0u);
        else EXPECT_EQ(result.signal, r.number);
        EXPECT_EQ(result.err, "");
        // A terminated child had its 5 s of grace, and ended well before its sleep was over.
        if (r.child_sleep_ms > 5000) {
            EXPECT_GE(r.seconds, 5.0);
            EXPECT_LT(r.seconds, 50.0);
        }
        EXPECT_TRUE(unpack_directories(r.folder).empty());
    }
}

// Ctrl+C reaches every process of the job: a child that handles it and ends with its own
// status makes the run end with that status; one that ignores it is terminated after its
// grace, and the run ends as interrupted. Natively a real SIGINT reaches the process group;
// under Wine the parent's and the child's handlers are called directly (see
// seam_from_environment.cpp and the probe's --trap).
TEST_F(Run, CtrlCEndsTheRunWithTheChildsOwnStatus) {
    struct one_run {
        const char* name;
        std::vector<std::string> args;
        bool child_handles;
        test::running started;
    };
    std::vector<one_run> runs = {{"handles", {"--trap", "60000"}, true, {}},
                                 {"ignores", {"--ignore-interrupt", "--sleep", "60000"}, false, {}}};
    for (auto& r : runs) {
        fs::path folder = temp / r.name;
        fs::create_directories(folder);
        std::map<std::string, std::optional<std::string>> env = {{"TMPDIR", folder.string()}, {"TMP", folder.string()},
                                                                  {"TEMP", folder.string()}};
        if (test::on_windows()) env["ONEFILE_TEST_CONSOLE_EVENT"] = "1500";
        r.started = test::start_program(launcher("probe"), r.args, options(env));
    }
    if (!test::on_windows()) {
        for (auto& r : runs) {
            ASSERT_TRUE(wait_for_unpack_directory(temp / r.name)) << r.name;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            EXPECT_TRUE(test::send_signal_to_group(r.started, "INT")) << r.name;
        }
    }
    for (auto& r : runs) {
        SCOPED_TRACE(r.name);
        auto result = test::wait_program(r.started);
        if (r.child_handles) {
            EXPECT_NE(result.out.find("interrupted!"), std::string::npos) << result.out;
            EXPECT_FALSE(result.signaled);
            EXPECT_EQ(result.status, 1u) << result.out << result.err;
        } else {
            EXPECT_EQ(result.out.find("finished"), std::string::npos) << result.out;
            EXPECT_NE(result.status, 0u);
            if (test::on_windows()) EXPECT_EQ(result.status, 0xC000013Au);
            else EXPECT_TRUE(result.signaled && result.signal == SIGINT) << result.status;
        }
        EXPECT_TRUE(unpack_directories(temp / r.name).empty());
    }
}

TEST_F(Run, ASignalRightAfterTheStartLeavesNothing) {
    // Most often the signal arrives before the handler is registered or before the first record:
    // there is nothing to delete, and the signal's default action ends the launcher.
    if (test::on_windows()) GTEST_SKIP() << "Wine delivers no console control event to another process";
    for (const char* name : {"INT", "TERM", "HUP"}) {
        SCOPED_TRACE(name);
        auto started = test::start_program(launcher("probe"), {"--sleep", "10000"}, options());
        EXPECT_TRUE(test::send_signal(started, name));
        auto result = test::wait_program(started);
        EXPECT_TRUE(result.signaled);
        EXPECT_EQ(result.out.find("finished"), std::string::npos);
        EXPECT_TRUE(unpack_directories().empty());
    }
}

#ifndef _WIN32
// Signals and their ends: the native launcher only, since no console control event reaches
// another process under Wine and a Windows process ends with an exit code only.

// Natively the launcher is a wrapper that passes SIGTERM, SIGHUP and SIGINT on to the
// application, which handles them and ends with a status of its own; a terminal's Ctrl+C, which
// reaches both processes of the run by itself, reaches the application once.
TEST_F(Run, TheApplicationHandlesTheSignalsSentToTheLauncher) {
    enum class sent { to_launcher, to_its_group, by_its_terminal };
    struct {
        const char* name;
        int number;
        sent how;
    } cases[] = {
        {"TERM", SIGTERM, sent::to_launcher},    {"HUP", SIGHUP, sent::to_launcher},
        {"INT", SIGINT, sent::to_launcher},      {"INT", SIGINT, sent::to_its_group},
        {"INT", SIGINT, sent::by_its_terminal},
    };
    const fs::path pid_file = temp / "child.pid";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.how == sent::to_launcher    ? " to the launcher"
                                            : c.how == sent::to_its_group ? " to its process group"
                                                                          : " typed on its terminal"));
        auto o = options();
        o.terminal = c.how == sent::by_its_terminal;
        auto started = test::start_program(launcher("probe"), {"--catch", "--pid-file", pid_file.string(), "--await", "30000"}, o);
        std::uint32_t child = wait_for_pid_file(pid_file);
        ASSERT_NE(child, 0u);
        bool sent = c.how == sent::to_launcher    ? test::send_signal(started, c.name)
                    : c.how == sent::to_its_group ? test::send_signal_to_group(started, c.name)
                                                  : test::send_terminal_interrupt(started);
        EXPECT_TRUE(sent);
        auto result = test::wait_program(started);
        EXPECT_FALSE(result.signaled) << result.signal;
        EXPECT_EQ(result.status, 100u + static_cast<std::uint32_t>(c.number)) << result.out << result.err;
        EXPECT_NE(result.out.find("caught=" + std::to_string(c.number) + " "), std::string::npos) << result.out;
        // Passed on exactly once, and not at all where the terminal reached the application
        // itself. A kill() of the whole group cannot be told from one of the launcher alone:
        // the application may get that one twice.
        if (c.how != sent::to_its_group) EXPECT_NE(result.out.find(" times=1\n"), std::string::npos) << result.out;
        EXPECT_EQ(result.err, "");
        EXPECT_FALSE(still_running(child));
        fs::remove(pid_file);
        EXPECT_TRUE(left_behind().empty());   // neither the tree nor the token
    }
}

// A child that a signal ended makes the launcher end by the same signal after its cleanup, so
// that the caller sees what a direct start shows, never an exit status of 128 + N; the launcher
// dumps no core of its own.
TEST_F(Run, AChildEndedByASignalEndsTheRunByTheSameSignal) {
    enum class sent { nothing, to_child, to_launcher };
    struct {
        const char* name;
        int number;
        sent how;
        std::vector<std::string> args;
    } cases[] = {
        {"SIGTERM to the application", SIGTERM, sent::to_child, {}},
        {"SIGKILL to the application", SIGKILL, sent::to_child, {}},
        {"SIGTERM to the launcher, which passes it on", SIGTERM, sent::to_launcher, {}},
        {"the application aborts", SIGABRT, sent::nothing, {"--abort"}},
    };
    // A launcher that dumped core would leave it in its current folder.
    rlimit core{};
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &core), 0);
    const rlimit before = core;
    core.rlim_cur = core.rlim_max;
    setrlimit(RLIMIT_CORE, &core);
    const fs::path here = temp / "cwd", pid_file = temp / "child.pid";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(here);
        auto o = options();
        o.cwd = here.string();
        std::vector<std::string> args = c.args;
        if (c.how != sent::nothing) args = {"--pid-file", pid_file.string(), "--sleep", "60000"};
        auto started = test::start_program(launcher("probe"), args, o);
        std::uint32_t child = 0;
        if (c.how != sent::nothing) {
            child = wait_for_pid_file(pid_file);
            ASSERT_NE(child, 0u);
            if (c.how == sent::to_child) EXPECT_EQ(kill(static_cast<pid_t>(child), c.number), 0);
            else EXPECT_TRUE(test::send_signal(started, "TERM"));
        }
        auto result = test::wait_program(started);
        EXPECT_TRUE(result.signaled) << result.status << result.out << result.err;
        EXPECT_EQ(result.signal, c.number);
        EXPECT_FALSE(result.core_dumped);
        EXPECT_EQ(result.out.find("finished"), std::string::npos) << result.out;
        EXPECT_EQ(result.err, "");
        if (child != 0) EXPECT_FALSE(still_running(child));
        EXPECT_TRUE(fs::is_empty(here));
        std::error_code kept;   // a core, for TearDown to remove with the test's folder
        fs::remove(here, kept);
        fs::remove(pid_file);
        EXPECT_TRUE(left_behind().empty());
    }
    setrlimit(RLIMIT_CORE, &before);
}

// An application that made a process group of its own gets the signal with the processes of
// that group, which it may have started without a thought for signals.
TEST_F(Run, ASignalReachesTheProcessGroupTheApplicationMade) {
    const fs::path pid_file = temp / "child.pid", helper_file = temp / "helper.pid";
    auto started = test::start_program(launcher("probe"), {"--own-group", "--helper", helper_file.string(), "--pid-file",
                                                           pid_file.string(), "--sleep", "60000"},
                                       options());
    std::uint32_t child = wait_for_pid_file(pid_file), helper = wait_for_pid_file(helper_file);
    ASSERT_NE(child, 0u);
    ASSERT_NE(helper, 0u);
    EXPECT_TRUE(test::send_signal(started, "TERM"));
    auto result = test::wait_program(started);
    EXPECT_TRUE(result.signaled && result.signal == SIGTERM) << result.status << result.out << result.err;
    EXPECT_FALSE(still_running(child));
    bool helper_runs = still_running(helper);
    EXPECT_FALSE(helper_runs);
    if (helper_runs) test::kill_process_id(helper);
    fs::remove(pid_file);
    fs::remove(helper_file);
    EXPECT_TRUE(left_behind().empty());
}

#endif

}  // namespace

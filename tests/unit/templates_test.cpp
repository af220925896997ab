// Template expansion: the scanning rules, every placeholder, the capacity rule (literal overflow
// returns false, value overflow ends the process) and the worked examples of the unpack template.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/env.h"
#include "launcher/state.h"
#include "platform/pal_test.h"
#include "templates/templates.h"

namespace {

constexpr char16_t default_temp[] = u"C:\\Users\\x\\AppData\\Local\\Temp\\";
constexpr char16_t default_home[] = u"C:\\Users\\x";
constexpr char16_t default_appdata[] = u"C:\\Users\\x\\AppData\\Local";
constexpr char16_t default_argv0[] = u"D:\\Apps\\Tool.EXE";
constexpr char16_t default_module[] = u"D:\\Apps\\Tool.EXE";
constexpr std::uint64_t clock_reading = 133486382456789012;
constexpr std::uint32_t own_pid = 4242;
// Nonzero, so that even a terminator written one unit too far shows up as a change.
constexpr char16_t guard_unit = 0xAAAA;

// Static because launcher_argv keeps pointing here after arrange() has returned. An argv[0] used
// in a case must stay below 512 units to leave room for its terminator.
char16_t argv0_storage[512];
char16_t* argv_storage[2] = {argv0_storage, nullptr};

// Everything an expansion depends on, set afresh for every case.
struct circumstances {
    const char16_t* argv0 = default_argv0;
    const char16_t* module = default_module;   // the executable's path as the system gives it
    const char16_t* parent = nullptr;   // ORBALT_ONEFILE_PARENT; null: absent
    const char16_t* temp = default_temp;
    const char16_t* home = default_home;
    // The two failures have different outcomes: without a temporary folder the expansion goes on
    // and still returns true, while a failed known folder lookup stops it with false.
    bool temp_fails = false;
    // One switch serves {HOME} and {CACHE_DIR}, since a failure of the one folder query makes both
    // fail.
    bool folders_fail = false;
};

void arrange(const circumstances& c) {
    pal::reset_seam();
    pal::seam_values& v = pal::values();
    v.has_system_time = true;
    v.system_time = clock_reading;
    v.has_process_id = true;
    v.process_id = own_pid;
    v.has_performance_counter = true;
    v.performance_counter = 0x123456789;
    v.temp_path = c.temp;
    v.profile_folder = c.home;
    v.local_appdata = default_appdata;
    v.module_file_name = c.module;
    if (c.temp_fails) pal::fail_op(pal::op::get_temp_path, pal::error_path_not_found);
    if (c.folders_fail) pal::fail_op(pal::op::sh_get_folder_path, pal::error_file_not_found);

    for (const char* name : {env_parent, env_start, env_time_us, env_random}) unset_env(name);
    if (c.parent != nullptr) set_env(env_parent, c.parent);

    std::u16string argv0(c.argv0);
    argv0.copy(argv0_storage, argv0.size());
    argv0_storage[argv0.size()] = 0;
    launcher_argv = argv_storage;
    launcher_argc = 1;
}

// The text is meaningful after a false result as well: it is what had been written, terminated,
// before the expansion stopped.
struct outcome {
    bool ok;
    std::u16string text;
    bool guard_intact;   // nothing written past the capacity
};

outcome expand(const char16_t* template_text, std::size_t capacity) {
    // Sixteen guard units follow the capacity passed to the expansion, so an overrun of up to that
    // length lands inside the vector and is seen instead of damaging other memory.
    std::vector<char16_t> buffer(capacity + 16, guard_unit);
    bool ok = expand_template(buffer.data(), template_text, capacity);
    bool intact = true;
    for (std::size_t i = capacity; i < buffer.size(); ++i) intact = intact && buffer[i] == guard_unit;
    return {ok, std::u16string(buffer.data()), intact};
}

// The expected text is compared for failing rows too, so a row with ok false states how much of
// the output must remain.
struct expansion_case {
    const char* label;
    const char16_t* template_text;
    circumstances given;
    std::size_t capacity;
    bool ok;
    const char16_t* expected;
};

circumstances with_argv0(const char16_t* argv0) {
    circumstances c;
    c.argv0 = argv0;
    return c;
}
circumstances with_module(const char16_t* module, const char16_t* argv0 = default_argv0) {
    circumstances c;
    c.module = module;
    c.argv0 = argv0;
    return c;
}
circumstances with_parent(const char16_t* parent) {
    circumstances c;
    c.parent = parent;
    return c;
}
circumstances with_temp(const char16_t* temp) {
    circumstances c;
    c.temp = temp;
    return c;
}
circumstances with_home(const char16_t* home) {
    circumstances c;
    c.home = home;
    return c;
}
circumstances temp_failing(const char16_t* parent = nullptr) {
    circumstances c;
    c.temp_fails = true;
    c.parent = parent;
    return c;
}
circumstances folders_failing() {
    circumstances c;
    c.folders_fail = true;
    return c;
}

const expansion_case expansion_cases[] = {
    // Scanning and the capacity rule for literals.
    {"empty template", u"", {}, 16, true, u""},
    {"literal text, N - 1 units fit", u"abc", {}, 4, true, u"abc"},
    {"literal text of N units", u"abcd", {}, 4, false, u"abc"},
    {"capacity of one", u"a", {}, 1, false, u""},
    {"empty name", u"{}", {}, 64, false, u""},
    {"unknown name keeps the text before it", u"ab{NOPE}cd", {}, 64, false, u"ab"},
    {"lower-case name", u"{temp}", {}, 64, true, u"C:\\Users\\x\\AppData\\Local\\Temp"},
    {"mixed-case name", u"{Temp}\\a", {}, 64, true, u"C:\\Users\\x\\AppData\\Local\\Temp\\a"},
    {"non-ASCII letters are not folded", u"{TEMP\u0130}", {}, 64, false, u""},
    {"open placeholder at the end is dropped", u"abc{TEMP", {}, 64, true, u"abc"},
    {"a second brace restarts the name", u"{AB{TEMP}", {}, 64, true,
     u"C:\\Users\\x\\AppData\\Local\\Temp"},
    {"lone closing brace is literal", u"a}b", {}, 64, true, u"a}b"},
    {"lone closing brace needs room", u"ab}", {}, 3, false, u"ab"},

    // {TEMP} and the trailing-backslash rule.
    {"unpack template in the parent", u"{TEMP}\\ZEDA_{PID}_{TIME}", with_parent(u"812"), 4096, true,
     u"C:\\Users\\x\\AppData\\Local\\Temp\\ZEDA_812_133486382456789012"},
    {"temporary folder at a drive root", u"{TEMP}", with_temp(u"C:\\"), 64, true, u"C:"},
    {"every trailing backslash goes", u"{TEMP}", with_temp(u"C:\\Temp\\\\\\"), 64, true, u"C:\\Temp"},
    {"failed temp lookup leaves the template's backslash first", u"{TEMP}\\ZEDA_{PID}_{TIME}",
     temp_failing(u"812"), 4096, true, u"\\ZEDA_812_133486382456789012"},
    {"failed temp lookup still drops the output's backslashes", u"a\\\\{TEMP}", temp_failing(), 64,
     true, u"a"},
    {"temp folder needing more room inserts nothing", u"x{TEMP}", with_temp(u"C:\\Temp\\"), 9, true,
     u"x"},
    {"temp folder that just fits", u"x{TEMP}", with_temp(u"C:\\Temp\\"), 10, true, u"xC:\\Temp"},

    // Known folders.
    {"profile folder", u"{HOME}", {}, 64, true, u"C:\\Users\\x"},
    {"profile folder at a drive root", u"{HOME}\\x", with_home(u"D:\\"), 64, true, u"D:\\x"},
    {"local application data", u"{CACHE_DIR}\\cache", {}, 64, true,
     u"C:\\Users\\x\\AppData\\Local\\cache"},
    {"failed profile lookup", u"a{HOME}", folders_failing(), 64, false, u"a"},
    {"failed application data lookup", u"{CACHE_DIR}", folders_failing(), 64, false, u""},
    {"folder value that just fits", u"{HOME}", {}, 11, true, u"C:\\Users\\x"},
    {"the same length as literal text", u"C:\\Users\\x!", {}, 11, false, u"C:\\Users\\x"},

    // Build-time texts.
    {"build texts", u"{COMPANY}|{PRODUCT}|{VERSION}|{FILE_VERSION}|{PRODUCT_VERSION}", {}, 128, true,
     u"Orbalt|Orbalt Onefile|3.0.0.0|3.0.0.0|3.0.0.0"},

    // argv[0] and its trimmed form; the executable's folder.
    {"program", u"{PROGRAM}", {}, 64, true, u"D:\\Apps\\Tool.EXE"},
    {"program base", u"{PROGRAM_BASE}", {}, 64, true, u"D:\\Apps\\Tool"},
    {"program dir", u"{PROGRAM_DIR}", {}, 64, true, u"D:\\Apps"},
    {"base of a bare name", u"{PROGRAM_BASE}", with_argv0(u"tool"), 64, true, u"tool"},
    {"dir of a bare name is the executable's folder", u"{PROGRAM_DIR}", with_argv0(u"tool"), 64, true,
     u"D:\\Apps"},
    {"base of a name shorter than four units", u"{PROGRAM_BASE}", with_argv0(u"ab"), 64, true, u"ab"},
    {"base of .exe alone", u"[{PROGRAM_BASE}]", with_argv0(u".exe"), 64, true, u"[]"},
    {"base takes one suffix only", u"{PROGRAM_BASE}", with_argv0(u"app.exe.exe"), 64, true,
     u"app.exe"},
    {"base keeps other suffixes", u"{PROGRAM_BASE}", with_argv0(u"app.exf"), 64, true, u"app.exf"},
    {"base looks at the inserted text only", u"tool.ex{PROGRAM_BASE}", with_argv0(u"e"), 64, true,
     u"tool.exe"},
    {"dir of a file at a drive root", u"{PROGRAM_DIR}", with_module(u"C:\\Tool.exe"), 64, true, u"C:"},
    {"dir of a link elsewhere is the executable's folder", u"{PROGRAM_DIR}",
     with_module(u"\\opt\\app\\tool", u"/usr/local/bin/tool"), 64, true, u"\\opt\\app"},
    {"dir of a module path without a folder", u"x\\{PROGRAM_DIR}", with_module(u"tool"), 64, false, u"x\\"},
    {"dir looks at the inserted text only", u"x\\{PROGRAM_DIR}", {}, 64, true, u"x\\D:\\Apps"},
    {"dir that just fits", u"ab{PROGRAM_DIR}", {}, 10, true, u"abD:\\Apps"},
    {"program that just fits", u"ab{PROGRAM}", with_argv0(u"tool"), 7, true, u"abtool"},

    // {PID}.
    {"published id kept as it is", u"{PID}", with_parent(u"0812"), 64, true, u"0812"},
    {"empty published id counts as absent", u"{PID}", with_parent(u""), 64, true, u"4242"},
    {"no published id", u"{PID}", {}, 64, true, u"4242"},
    {"own id that just fits", u"ab{PID}", {}, 7, true, u"ab4242"},
    // A published id of another form is read as the role test reads it: absent. Never an end.
    {"published id with a plus sign counts as absent", u"{PID}", with_parent(u"+812"), 64, true, u"4242"},
    {"published id with a blank inside counts as absent", u"{PID}", with_parent(u"8 12"), 64, true, u"4242"},
    {"published id with a leading blank counts as absent", u"{PID}", with_parent(u" 812"), 64, true, u"4242"},
    {"published id with a trailing blank counts as absent", u"{PID}", with_parent(u"812 "), 64, true, u"4242"},
    {"published id with a non-ASCII digit counts as absent", u"{PID}", with_parent(u"8\u0661"), 64, true, u"4242"},
    {"published id with a minus sign counts as absent", u"{PID}", with_parent(u"-812"), 64, true, u"4242"},
    {"published id of 11 digits counts as absent", u"{PID}", with_parent(u"12345678901"), 64, true, u"4242"},
    {"published id above 31 bits counts as absent", u"{PID}", with_parent(u"2147483648"), 64, true, u"4242"},
    {"largest published id", u"{PID}", with_parent(u"2147483647"), 64, true, u"2147483647"},
};

// The final arrange() is there to clear the environment variables. It also fills the seam and
// points the launcher globals at the test's storage, so these are put back after it, not before.
class ExpandTest : public ::testing::Test {
protected:
    void SetUp() override { arrange({}); }
    void TearDown() override {
        arrange({});
        pal::reset_seam();
        launcher_argv = nullptr;
        launcher_argc = 0;
    }
};

TEST_F(ExpandTest, Cases) {
    for (const expansion_case& c : expansion_cases) {
        SCOPED_TRACE(c.label);
        // Rows are independent only through this call; without it a published parent id or run
        // token would carry over into the next row.
        arrange(c.given);
        outcome result = expand(c.template_text, c.capacity);
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_EQ(result.text, std::u16string(c.expected));
        EXPECT_TRUE(result.guard_intact);
    }
}

// The names are much longer than the 64 units of output, yet {HOME} still expands after a dropped
// one: characters of a name take up no room in the result.
TEST_F(ExpandTest, OverlongNamesAreUnknown) {
    for (std::size_t length : {1023u, 1024u, 5000u}) {
        SCOPED_TRACE(length);
        std::u16string name(length, u'A');
        EXPECT_FALSE(expand((u"x{" + name + u"}").c_str(), 64).ok);
        // An overlong name that is never closed is dropped, and "{" starts afresh after it.
        outcome restarted = expand((u"x{" + name + u"{HOME}").c_str(), 64);
        EXPECT_TRUE(restarted.ok);
        EXPECT_EQ(restarted.text, u"xC:\\Users\\x");
    }
}

TEST_F(ExpandTest, ChildInstanceArrivesAtTheParentsDirectory) {
    circumstances child;
    child.parent = u"812";
    arrange(child);
    set_env(env_start, u"133486382456789012");
    // Taken after the setup, so that only writes made by the expansion itself can change the
    // count.
    std::uint32_t writes = pal::calls(pal::op::set_environment_variable);

    outcome result = expand(u"{TEMP}\\ZEDA_{PID}_{TIME}", 4096);
    EXPECT_TRUE(result.ok);
    // The directory carries the parent's 812 and not this process's 4242. Together with the
    // published start time that gives parent and child the same path, with no clock reading and no
    // write to the environment.
    EXPECT_EQ(result.text, u"C:\\Users\\x\\AppData\\Local\\Temp\\ZEDA_812_133486382456789012");
    EXPECT_EQ(pal::calls(pal::op::get_system_time_as_file_time), 0u);
    EXPECT_EQ(pal::calls(pal::op::set_environment_variable), writes);
}

TEST_F(ExpandTest, ExpandingAgainGivesTheSameText) {
    outcome first = expand(u"{TEMP}\\{PID}_{TIME}_{TIME_US}_{RANDOM}\\{PROGRAM_BASE}", 4096);
    // The clock moves by about 1.2 seconds, enough to alter both time tokens, and the counter
    // changes as well. Equal texts therefore show that the second expansion used what the first
    // one published.
    pal::values().system_time = clock_reading + 12345678;
    pal::values().performance_counter = 99;
    outcome second = expand(u"{TEMP}\\{PID}_{TIME}_{TIME_US}_{RANDOM}\\{PROGRAM_BASE}", 4096);
    EXPECT_TRUE(first.ok);
    EXPECT_TRUE(second.ok);
    EXPECT_EQ(first.text, second.text);
}

// There is no expected text or result, because the call must not return.
struct fatal_case {
    const char* label;
    const char16_t* template_text;
    circumstances given;
    std::size_t capacity;
};

const fatal_case fatal_cases[] = {
    {"profile folder longer than the room", u"{HOME}", {}, 10},
    {"application data longer than the room", u"ab{CACHE_DIR}", {}, 25},
    {"program longer than the room", u"ab{PROGRAM}", with_argv0(u"tool"), 6},
    {"program base longer than the room", u"{PROGRAM_BASE}", {}, 16},
    {"program dir longer than the room", u"ab{PROGRAM_DIR}", {}, 9},
    {"build text longer than the room", u"{COMPANY}", {}, 6},
    {"run token longer than the room", u"{TIME}", {}, 18},
    {"own id longer than the room", u"ab{PID}", {}, 6},
    {"published id longer than the room", u"{PID}", with_parent(u"0812"), 4},
};

TEST_F(ExpandTest, ValuesThatCannotBeInsertedEndTheProcess) {
    for (const fatal_case& c : fatal_cases) {
        SCOPED_TRACE(c.label);
        arrange(c.given);
        // The expansion runs in a child process, so its end leaves this loop running. The empty
        // pattern matches whatever is printed, so a row asks only that the child ends with a
        // failure.
        EXPECT_DEATH(expand(c.template_text, c.capacity), "");
    }
}

TEST_F(ExpandTest, MissingArgumentZeroEndsTheProcess) {
    for (const char16_t* name : {u"{PROGRAM}", u"{PROGRAM_BASE}"}) {
        launcher_argv = nullptr;
        EXPECT_DEATH(expand(name, 64), "");
        char16_t* empty_vector[] = {nullptr};
        launcher_argv = empty_vector;
        EXPECT_DEATH(expand(name, 64), "");
    }
    // Templates that do not ask for argv[0] do not need it; the executable's folder comes from
    // the system.
    launcher_argv = nullptr;
    EXPECT_TRUE(expand(u"{HOME}", 64).ok);
    EXPECT_EQ(expand(u"{PROGRAM_DIR}", 64).text, u"D:\\Apps");
}

TEST_F(ExpandTest, ProgramDirIsTheFolderOfTheRunningExecutable) {
    // Without a value of the seam the system answers: the test program's own folder.
    pal::values().module_file_name = nullptr;
    char16_t own[path_capacity];
    ASSERT_GT(pal::get_module_file_name(own, path_capacity), 0u);
    std::u16string folder(own);
    folder.resize(folder.rfind(u'\\'));
    outcome result = expand(u"{PROGRAM_DIR}", 4096);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.text, folder);
    // The system's failure is a failed lookup, as for a known folder.
    pal::fail_op(pal::op::get_module_file_name, pal::error_access_denied);
    EXPECT_FALSE(expand(u"a{PROGRAM_DIR}", 64).ok);
}

// The last argument is the size of the whole buffer, not the room left: 2 units present, 5 added
// and the terminator fill the 8 exactly, so a single further character ends the process.
TEST(AppendAsciiTest, WidensAndChecksTheRoom) {
    char16_t buffer[8] = u"ab";
    append_ascii(buffer, "12345", 8);
    EXPECT_EQ(std::u16string(buffer), u"ab12345");
    EXPECT_DEATH(append_ascii(buffer, "6", 8), "");
}

}  // namespace

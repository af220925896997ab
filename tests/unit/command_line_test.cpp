// The child's command line: quoting of each argument, the joining of the line, its limit, and
// the round trip through the system's splitting rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child/child.h"
#include "platform/pal_test.h"

namespace {

constexpr char16_t module_path[] = u"C:\\Apps\\tool.exe";

// Splits a line with the system's rules.
std::vector<std::u16string> split(const char16_t* line) {
    int count = 0;
    char16_t** argv = pal::command_line_to_argv(line, &count);
    std::vector<std::u16string> out;
    if (argv == nullptr) return out;
    for (int i = 0; i < count; ++i) out.emplace_back(argv[i]);
    return out;
}

std::u16string quoted(const std::u16string& argument) {
    std::vector<char16_t> line(argument.size() * 3 + 8, u'?');
    std::size_t n = append_quoted_argument(line.data(), line.size(), 0, argument.c_str());
    EXPECT_EQ(n, std::u16string(line.data()).size());
    return line.data();
}

// Builds the line for argument 0 and the given arguments 1..n-1 (argv[0] is a placeholder that
// the builder must not use).
std::u16string build(const std::u16string& argument0, const std::vector<std::u16string>& rest,
                     std::size_t capacity = command_line_capacity) {
    std::vector<const char16_t*> argv{u"ignored argument 0"};
    for (const auto& a : rest) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    std::vector<char16_t> line(capacity, u'?');
    build_command_line_from(line.data(), capacity, argument0.c_str(), static_cast<int>(argv.size() - 1),
                            argv.data());
    return line.data();
}

struct quoting_case {
    std::u16string argument;
    std::u16string expected;
};

const quoting_case quoting_cases[] = {
    {u"x yz", u"\"x yz\""},
    {u"x\"y", u"\"x\\\"y\""},
    {u"x \\\\\"", u"\"x \\\\\\\\\\\"\""},   // x, blank, 2 backslashes, quote -> 5 backslashes
    {u"x \\", u"\"x \\\\\""},               // trailing backslash doubled before the closing quote
    {u"x \\y", u"\"x \\y\""},               // a backslash before another unit stays single
    {u"x\\y\\", u"x\\y\\"},                 // nothing to quote: unchanged, not doubled
    {u"\t", u"\"\t\""},
    {u"a\nb", u"\"a\nb\""},
    {u"a\vb", u"\"a\vb\""},
    {u"x\ry", u"x\ry"},                     // carriage return does not make it quoted
    {u"", u"\"\""},                       // an empty argument stays an argument
    {u"plain", u"plain"},
    {u"\\\\server\\share dir\\", u"\"\\\\server\\share dir\\\\\""},
    {u"\"", u"\"\\\"\""},
    {u"a\\\\\"b c", u"\"a\\\\\\\\\\\"b c\""},
};

TEST(CommandLine, QuotingTable) {
    for (const auto& c : quoting_cases) {
        SCOPED_TRACE(std::string(c.argument.begin(), c.argument.end()));
        EXPECT_EQ(quoted(c.argument), c.expected);
    }
}

TEST(CommandLine, EveryQuotedArgumentSplitsBackWhole) {
    std::vector<std::u16string> rest;
    for (const auto& c : quoting_cases) rest.push_back(c.argument);
    rest.push_back(u"\\\\\\");            // backslashes alone, no quoting
    rest.push_back(u"end \\\\\\\\");      // even run before the closing quote
    std::u16string line = build(module_path, rest);

    std::vector<std::u16string> expected{module_path};
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(split(line.c_str()), expected);
}

TEST(CommandLine, ArgumentZeroIsTheModulePathQuotedWhenItHasABlank) {
    EXPECT_EQ(build(module_path, {}), module_path);
    const std::u16string spaced = u"C:\\My Apps\\tool.exe";
    EXPECT_EQ(build(spaced, {}), u"\"" + spaced + u"\"");
    EXPECT_EQ(split(build(spaced, {u"a"}).c_str()), (std::vector<std::u16string>{spaced, u"a"}));
}

TEST(CommandLine, EmptyArgumentsArriveAsGiven) {
    struct { std::vector<std::u16string> rest; std::u16string line; } cases[] = {
        {{u"x", u"", u"y"}, u" x \"\" y"},
        {{u"x", u""}, u" x \"\""},
        {{u""}, u" \"\""},
        {{u"", u""}, u" \"\" \"\""},
        {{u"-e", u"", u"script.lua", u"one"}, u" -e \"\" script.lua one"},
    };
    for (const auto& c : cases) {
        std::u16string line = build(module_path, c.rest);
        EXPECT_EQ(line, std::u16string(module_path) + c.line);
        std::vector<std::u16string> expected{module_path};
        expected.insert(expected.end(), c.rest.begin(), c.rest.end());
        EXPECT_EQ(split(line.c_str()), expected);
    }
}

TEST(CommandLine, NoArgumentVectorGivesArgumentZeroAlone) {
    char16_t line[64];
    build_command_line_from(line, 64, module_path, 5, nullptr);
    EXPECT_EQ(std::u16string(line), module_path);
}

// Lines that end exactly at 32767 units, and the same plus one unit. The second case reaches
// the limit through the doubling of backslashes before the closing quote.
struct limit_case {
    const char* name;
    std::u16string argument;   // for a line of exactly 32767 units with argument 0 "a"
    std::u16string one_more;
};

std::vector<limit_case> limit_cases() {
    const std::size_t room = command_line_capacity - 1 - 2;   // "a" and the blank
    std::vector<limit_case> cases;
    cases.push_back({"plain", std::u16string(room, u'x'), std::u16string(room + 1, u'x')});
    // quote, "x y", k backslashes doubled, quote: 3 + 2k + 2 units.
    std::size_t k = (room - 5) / 2;
    std::u16string quoted_arg = u"x y" + std::u16string(k, u'\\');
    cases.push_back({"backslashes", quoted_arg, quoted_arg + u"\\"});
    return cases;
}

TEST(CommandLine, LineOfExactly32767UnitsIsBuilt) {
    for (const auto& c : limit_cases()) {
        SCOPED_TRACE(c.name);
        std::u16string line = build(u"a", {c.argument});
        EXPECT_EQ(line.size(), command_line_capacity - 1);
        EXPECT_EQ(split(line.c_str()), (std::vector<std::u16string>{u"a", c.argument}));
    }
}

TEST(CommandLineDeathTest, OneUnitMoreEndsAbnormally) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto& c : limit_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(build(u"a", {c.one_more}), "");
    }
    // Argument 0 alone can overflow too.
    EXPECT_DEATH(build(std::u16string(command_line_capacity, u'a'), {}), "");
}

TEST(CommandLine, BuildsTheChildLineFromTheOwnCommandLine) {
    // This process's own arguments come back whole, behind the module file name.
    std::vector<std::u16string> own = split(pal::get_command_line());
    ASSERT_FALSE(own.empty());
    std::vector<std::u16string> child = split(build_child_command_line());
    ASSERT_FALSE(child.empty());
    EXPECT_EQ(child[0], std::u16string(module_file_name));
    EXPECT_FALSE(child[0].empty());
    EXPECT_EQ(std::vector<std::u16string>(child.begin() + 1, child.end()),
              std::vector<std::u16string>(own.begin() + 1, own.end()));
}

TEST(CommandLine, FailedSplitGivesTheModuleFileNameAlone) {
    pal::reset_seam();
    pal::fail_op(pal::op::command_line_to_argv, pal::error_not_enough_memory, 0, 1);
    std::u16string line = build_child_command_line();
    pal::reset_seam();
    ASSERT_NE(module_file_name[0], u'\0');
    EXPECT_EQ(split(line.c_str()), (std::vector<std::u16string>{module_file_name}));
}

}  // namespace

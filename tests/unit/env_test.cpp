// The environment operations: values read back whole and as fresh copies, absent and empty
// variables and every failure read as none, the value limit, and the name limit.
#include <gtest/gtest.h>

#include <string>

#include "launcher/env.h"
#include "launcher/state.h"
#include "platform/pal_test.h"

namespace {

// The tests drive set_env, get_env and unset_env on one variable, which the fixture removes before
// and after each test, so every test starts with it absent. Failures are injected by operation
// through pal::fail_op and stay in force until pal::reset_seam, so a test that needs a working
// call again resets in between.
constexpr char test_variable[] = "ORBALT_TEST_VALUE";

class EnvTest : public ::testing::Test {
protected:
    void SetUp() override {
        pal::reset_seam();
        unset_env(test_variable);
    }
    void TearDown() override {
        // The reset comes first because unset_env goes through the same system call as set_env:
        // with an injected write failure still in force, the variable would survive into the next
        // test.
        pal::reset_seam();
        unset_env(test_variable);
    }
};

// A std::u16string must not be built from null, so a missing value becomes a text that differs
// from every expected one and the check fails instead of crashing.
std::u16string text_or_null(const char16_t* text) {
    return text != nullptr ? std::u16string(text) : std::u16string(u"<null>");
}

TEST_F(EnvTest, ValuesReadBackAsSet) {
    const char16_t* values[] = {
        u"812",
        u"C:\\Users\\x y\\AppData\\Local\\Temp\\ZEDA_812_133486382456789012",
        u"Z\u00fcrich \u20ac \U0001F600 \u65e5\u672c",   // beyond ASCII, a surrogate pair included
        u"=",
    };
    for (const char16_t* value : values) {
        set_env(test_variable, value);
        EXPECT_EQ(text_or_null(get_env(test_variable)), std::u16string(value));
    }
}

TEST_F(EnvTest, AbsentAndEmptyReadAsNone) {
    EXPECT_EQ(get_env(test_variable), nullptr);

    set_env(test_variable, u"");
    EXPECT_EQ(get_env(test_variable), nullptr);

    set_env(test_variable, u"x");
    unset_env(test_variable);
    EXPECT_EQ(get_env(test_variable), nullptr);

    unset_env(test_variable);   // removing an absent variable is harmless
    EXPECT_EQ(get_env(test_variable), nullptr);
}

TEST_F(EnvTest, EveryReadIsACopyOfItsOwn) {
    set_env(test_variable, u"4242");
    char16_t* first = get_env(test_variable);
    char16_t* second = get_env(test_variable);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Both copies are still held here, so different addresses mean separate buffers.
    EXPECT_NE(first, second);

    first[0] = u'X';
    EXPECT_EQ(std::u16string(second), u"4242");
    EXPECT_EQ(text_or_null(get_env(test_variable)), u"4242");
}

TEST_F(EnvTest, LongestValueIsReadWholeOneUnitMoreIsNone) {
    // Whether or not the system keeps a value this long, it cannot be read.
    std::u16string too_long(env_value_capacity, u'b');
    set_env(test_variable, too_long.c_str());
    EXPECT_EQ(get_env(test_variable), nullptr);
    unset_env(test_variable);

    // The capacity counts the terminator, so the longest readable value is one unit shorter. The
    // distinct first and last units reveal a value cut at either end.
    std::u16string longest(env_value_capacity - 1, u'a');
    longest.front() = u'<';
    longest.back() = u'>';
    // Set through pal directly because the result decides whether to skip. The literal must spell
    // the same name as test_variable, which get_env reads below.
    if (!pal::set_environment_variable(u"ORBALT_TEST_VALUE", longest.c_str()))
        GTEST_SKIP() << "this system keeps no value of " << longest.size() << " units";
    const char16_t* read = get_env(test_variable);
    ASSERT_NE(read, nullptr);
    std::u16string got(read);
    EXPECT_EQ(got.size(), longest.size()) << "the environment cut the value short";
    EXPECT_TRUE(got == longest);   // not printed: 32767 units
}

TEST_F(EnvTest, FailuresReadAsNone) {
    set_env(test_variable, u"812");

    pal::fail_op(pal::op::get_environment_variable, pal::error_not_enough_memory);
    EXPECT_EQ(get_env(test_variable), nullptr);

    // Without this reset the failing read alone would give null, and the allocation failure would
    // go untested.
    pal::reset_seam();
    pal::fail_op(pal::op::heap_alloc, pal::error_not_enough_memory);
    EXPECT_EQ(get_env(test_variable), nullptr);

    pal::reset_seam();
    EXPECT_EQ(text_or_null(get_env(test_variable)), u"812");
}

TEST_F(EnvTest, FailedWriteKeepsTheOldValue) {
    set_env(test_variable, u"old");
    // One injected failure covers both calls below: a write that got through would read back as
    // "new", a removal as "<null>".
    pal::fail_op(pal::op::set_environment_variable, pal::error_not_enough_memory);
    set_env(test_variable, u"new");
    unset_env(test_variable);
    pal::reset_seam();
    EXPECT_EQ(text_or_null(get_env(test_variable)), u"old");
}

TEST_F(EnvTest, NamesUpToThirtyNineCharactersOthersEndTheProcess) {
    const std::string longest(39, 'V');
    set_env(longest.c_str(), u"fits");
    EXPECT_EQ(text_or_null(get_env(longest.c_str())), u"fits");
    // The fixture removes only test_variable, so this name has to be removed here.
    unset_env(longest.c_str());
    EXPECT_EQ(get_env(longest.c_str()), nullptr);

    const std::string too_long(40, 'V');
    // Only 9 bytes long, well within the limit, so it is the non-ASCII bytes that end the process.
    const char not_ascii[] = "ORBALT_\xC3\xA9";
    // Each death check runs its call in a child process, and the empty pattern accepts any error
    // output.
    EXPECT_DEATH(get_env(too_long.c_str()), "");
    EXPECT_DEATH(set_env(too_long.c_str(), u"x"), "");
    EXPECT_DEATH(unset_env(too_long.c_str()), "");
    EXPECT_DEATH(get_env(not_ascii), "");
}

}  // namespace

// Run tokens: the generator against its reference values, the text forms of the two clock
// tokens, and the reuse rule (published once, taken unchanged, empty counts as absent).
#include <gtest/gtest.h>

#include <string>

#include "launcher/env.h"
#include "launcher/state.h"
#include "platform/pal_test.h"
#include "templates/templates.h"

namespace {

// Drives the token functions both directly and through template expansion, with the clock,
// performance counter and process id replaced by fixed seam values so that results are
// predictable. Tokens are shared through process environment variables: an expansion that finds no
// usable text creates a token and publishes it, and later expansions read it back. The fixture
// therefore clears those variables before and after a test, and tests that need a fresh token
// unset them again. The seam's call counters show whether a token was created or reused. The
// generator and form checks take plain arguments and run without the fixture.
std::u16string text_or_null(const char16_t* text) {
    // Constructing a string from a null pointer is undefined, so null becomes a marker. Its angle
    // brackets occur in no token, so it can't pass for one in a comparison.
    return text != nullptr ? std::u16string(text) : std::u16string(u"<null>");
}

// Empty text passes, so a caller has to pin the length by another check.
bool is_base64url(const std::u16string& text) {
    for (char16_t c : text) {
        bool ok = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
                  c == u'-' || c == u'_';
        if (!ok) return false;
    }
    return true;
}

// The capacity of 256 counts the terminator. A failed expansion is recorded without stopping the
// test, and the text produced so far is still returned.
std::u16string expand(const char16_t* template_text) {
    char16_t out[256];
    EXPECT_TRUE(expand_template(out, template_text, 256));
    return out;
}

// The environment belongs to the whole process and outlives a test, so the token variables are
// cleared at both ends; a token left behind would be reused in place of one made from the values
// set here.
class RunTokenTest : public ::testing::Test {
protected:
    void SetUp() override {
        pal::reset_seam();
        pal::seam_values& v = pal::values();
        v.has_system_time = true;
        v.system_time = 133486382456789012;
        v.has_performance_counter = true;
        v.performance_counter = 0x0123456789ABCDEF;
        v.has_process_id = true;
        v.process_id = 812;
        for (const char* name : {env_start, env_time_us, env_random}) unset_env(name);
    }
    void TearDown() override {
        for (const char* name : {env_start, env_time_us, env_random}) unset_env(name);
        pal::reset_seam();
    }
};

TEST(RandomTokenFromSeedTest, ReferenceValues) {
    struct {
        std::uint32_t seed;
        const char16_t* token;
    } cases[] = {
        {1, u"IQHFT9HQGrI"},
        {0x80000001u, u"IYWN25BOOnA"},   // an arithmetic right shift would give another token
        {0, u"IQHFT9HQGrI"},            // a seed of 0 counts as 1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seed);
        char16_t out[12];
        // The array holds 11 characters and a terminator. Filling it with a nonzero unit means the
        // comparison below can only end correctly if the generator writes the terminator itself.
        for (char16_t& unit : out) unit = 0xAAAA;
        random_token_from_seed(c.seed, out);
        EXPECT_EQ(std::u16string(out), std::u16string(c.token));
    }
}

// The reading counts units of 100 nanoseconds. The microsecond text is the reading divided by 10,
// modulo 1000000, padded to six digits: 133486382456789012 gives 13348638245678901, hence 678901,
// while 9 divides down to 0 and gives 000000.
TEST_F(RunTokenTest, ClockTokensFormatTheReading) {
    struct {
        std::uint64_t reading;
        const char16_t* time;
        const char16_t* time_us;
    } cases[] = {
        {133486382456789012, u"133486382456789012", u"678901"},   // 2 January 2024, 03:04:05.6789012
        {133486382450000420, u"133486382450000420", u"000042"},   // 42 microseconds keep their zeros
        {9, u"9", u"000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reading);
        // Without these two calls the second row would get back the text that the first row
        // published.
        unset_env(env_start);
        unset_env(env_time_us);
        pal::values().system_time = c.reading;
        EXPECT_EQ(text_or_null(time_token()), std::u16string(c.time));
        EXPECT_EQ(text_or_null(time_us_token()), std::u16string(c.time_us));
        EXPECT_EQ(text_or_null(get_env(env_start)), std::u16string(c.time));
        EXPECT_EQ(text_or_null(get_env(env_time_us)), std::u16string(c.time_us));
    }
}

TEST_F(RunTokenTest, TimeAndTimeUsReadTheClockSeparately) {
    // Both parts agree here only because the seam's clock stands still; the count of two shows
    // that neither token is derived from the other's reading.
    EXPECT_EQ(expand(u"{TIME}_{TIME_US}"), u"133486382456789012_678901");
    EXPECT_EQ(pal::calls(pal::op::get_system_time_as_file_time), 2u);
}

TEST_F(RunTokenTest, ATokenIsCreatedAndPublishedOnce) {
    struct {
        const char16_t* template_text;
        const char* variable;
        std::size_t length;
    } cases[] = {
        {u"{TIME}/{time}", env_start, 18},
        {u"{TIME_US}/{Time_Us}", env_time_us, 6},
        {u"{RANDOM}/{random}", env_random, 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable);
        // The seam's counters run on from row to row, so each row measures from its own starting
        // point. Clock and counter calls are added together because a token needs one or the
        // other, depending on its kind.
        std::uint32_t writes = pal::calls(pal::op::set_environment_variable);
        std::uint32_t readings = pal::calls(pal::op::get_system_time_as_file_time) +
                                 pal::calls(pal::op::query_performance_counter);

        std::u16string text = expand(c.template_text);
        std::u16string token = text.substr(0, c.length);
        // This also fixes the token's length: the equality holds only if the text is exactly twice
        // c.length plus one, for example 37 units for the 18 digits of {TIME}. The two spellings
        // of the name must share one token.
        EXPECT_EQ(text, token + u"/" + token);
        EXPECT_TRUE(is_base64url(token));
        EXPECT_EQ(text_or_null(get_env(c.variable)), token);
        EXPECT_EQ(pal::calls(pal::op::set_environment_variable), writes + 1);
        EXPECT_EQ(pal::calls(pal::op::get_system_time_as_file_time) +
                      pal::calls(pal::op::query_performance_counter),
                  readings + 1);

        // A later expansion takes the published text, whatever the clock or counter say now.
        pal::values().system_time += 987654321;
        pal::values().performance_counter += 77;
        EXPECT_EQ(expand(c.template_text), text);
    }
}

// The values differ from what the fixed clock and counter would give, and 42 is far shorter than a
// current reading: digits are enough, whatever their number.
TEST_F(RunTokenTest, PublishedTextOfTheTokensFormIsTakenUnchanged) {
    set_env(env_start, u"42");
    set_env(env_time_us, u"000007");
    set_env(env_random, u"IYWN25BOOnA");
    EXPECT_EQ(expand(u"{TIME}|{TIME_US}|{RANDOM}"), u"42|000007|IYWN25BOOnA");
    EXPECT_EQ(pal::calls(pal::op::get_system_time_as_file_time), 0u);
    EXPECT_EQ(pal::calls(pal::op::query_performance_counter), 0u);
}

TEST(RunTokenForm, DigitsAndBase64urlOfEightBytes) {
    struct { const char* variable; const char16_t* text; bool good; } cases[] = {
        {env_start, u"133486382456789012", true}, {env_start, u"0", true},
        {env_start, u"", false},                  {env_start, u"-1", false},
        {env_start, u"1.5", false},               {env_start, u"1\\..", false},
        {env_time_us, u"000042", true},           {env_time_us, u" 42", false},
        // At most the digits of the variable's type, and not above its largest value.
        {env_start, u"9223372036854775807", true}, {env_start, u"9223372036854775808", false},
        {env_start, u"00000000000000000001", false}, {env_start, u"+1", false},
        {env_time_us, u"999999", true},           {env_time_us, u"1000000", false},
        {env_parent, u"2147483647", true},        {env_parent, u"2147483648", false},
        {env_parent, u"0812", true},              {env_parent, u" 812", false},
        {env_parent, u"812\n", false},            {env_parent, u"", false},
        {env_random, u"IQHFT9HQGrI", true},       {env_random, u"-_-_-_-_-_A", true},
        {env_random, u"IQHFT9HQGrB", false},      {env_random, u"IQHFT9HQGrI=", false},
        {env_random, u"IQHFT9HQG/I", false},      {env_random, u"IQHFT9HQGr", false},
    };
    for (const auto& c : cases) {
        std::u16string text = c.text;
        EXPECT_EQ(run_token_well_formed(c.variable, c.text), c.good)
            << c.variable << "=" << std::string(text.begin(), text.end());
    }
}

TEST_F(RunTokenTest, EmptyOrPlantedVariableCountsAsAbsent) {
    // An empty value, and planted ones that would reach the path: each is replaced by a new
    // token, published over it.
    struct { const char16_t* start; const char16_t* time_us; const char16_t* random; } cases[] = {
        {u"", u"", u""},
        {u"0/../../elsewhere", u"\u00e9t\u00e9", u"{RANDOM}"},
    };
    for (const auto& c : cases) {
        set_env(env_start, c.start);
        set_env(env_time_us, c.time_us);
        set_env(env_random, c.random);
        std::u16string text = expand(u"{TIME}|{TIME_US}|{RANDOM}");
        // The prefix is 18 digits, a bar, 6 digits and a bar, 26 units in all; the random token's
        // 11 units follow.
        EXPECT_EQ(text.substr(0, 26), u"133486382456789012|678901|");
        EXPECT_EQ(text.size(), 26u + 11u);
        EXPECT_EQ(text_or_null(get_env(env_start)), u"133486382456789012");
        EXPECT_EQ(text_or_null(get_env(env_random)), text.substr(26));
    }
}

// Failure to publish does not fail the expansion. With nothing to read back, the second expansion
// asks the clock again and inserts the later time, so two expansions in one run can then differ.
TEST_F(RunTokenTest, UnpublishedTokenIsInsertedAndCreatedAgainLater) {
    pal::fail_op(pal::op::set_environment_variable, pal::error_not_enough_memory);
    EXPECT_EQ(expand(u"{TIME}"), u"133486382456789012");
    pal::values().system_time = 133486382460000000;
    EXPECT_EQ(expand(u"{TIME}"), u"133486382460000000");
    EXPECT_EQ(pal::calls(pal::op::get_system_time_as_file_time), 2u);
}

TEST_F(RunTokenTest, RandomTokenMixesCounterAndProcessId) {
    // Unsetting the variable first forces a new token; otherwise all three calls would return the
    // first one.
    auto fresh_token = [] {
        unset_env(env_random);
        return text_or_null(random_token());
    };
    std::u16string base = fresh_token();
    // A generator that folded in only the low 32 bits of the counter would return the same token
    // again.
    pal::values().performance_counter ^= std::int64_t{1} << 40;   // only the high half changes
    std::u16string other_counter = fresh_token();
    pal::values().process_id ^= 4;
    std::u16string other_pid = fresh_token();

    for (const std::u16string& token : {base, other_counter, other_pid}) {
        EXPECT_EQ(token.size(), 11u);
        EXPECT_TRUE(is_base64url(token));
    }
    EXPECT_NE(base, other_counter);
    // The changed counter stays in place for the third token, so it is compared with the second:
    // only the process id differs between those two.
    EXPECT_NE(other_counter, other_pid);
}

}  // namespace

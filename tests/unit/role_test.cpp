// The role test: which values of ORBALT_ONEFILE_PARENT make a launcher join a run.
#include <gtest/gtest.h>

#include <string>

#include "launcher/env.h"
#include "launcher/launcher.h"
#include "platform/pal_test.h"
#include "platform/platform.h"

namespace {

std::u16string own_id() {
    std::string narrow = std::to_string(pal::get_current_process_id());
    return std::u16string(narrow.begin(), narrow.end());
}

class RoleTest : public ::testing::Test {
protected:
    void SetUp() override { pal::reset_seam(); }
    void TearDown() override {
        for (const char* name : {env_parent, env_start, env_time_us, env_random}) unset_env(name);
        pal::reset_seam();
    }
};

TEST_F(RoleTest, ValuesThatNameNoProcessGiveTheParentRoleWithoutOpeningOne) {
    // A sign or a blank too: the expansion of {PID} reads the variable by the same rule.
    const std::u16string values[] = {u"abc", u"12x", u"2147483648", u"-2147483649", u"99999999999999999999",
                                     u"", u" ", u"+", u"-", u"1 2", u"+1", u" 1", u"1 ", u"-1", u"\t01"};
    for (const auto& value : values) {
        pal::reset_seam();
        if (value.empty()) unset_env(env_parent); else set_env(env_parent, value.c_str());
        EXPECT_EQ(role_test(), role::parent) << std::string(value.begin(), value.end());
        EXPECT_EQ(pal::calls(pal::op::open_process), 0u) << std::string(value.begin(), value.end());
    }
}

// This test program is a live process of its own executable file; the seam gives the role test
// another id of its own, so that the real one names "another" launcher of the same file.
void pretend_to_be_another_process() {
    std::uint32_t real = pal::get_current_process_id();
    pal::values().process_id = real ^ 0x40000000u;
    pal::values().has_process_id = true;
}

TEST_F(RoleTest, TheSameExecutableGivesTheChildRole) {
    std::u16string real = own_id();
    pretend_to_be_another_process();
    for (const std::u16string& value : {real, u"0" + real}) {
        set_env(env_parent, value.c_str());
        EXPECT_EQ(role_test(), role::child) << std::string(value.begin(), value.end());
    }
    // The same id with a sign or a blank is of another form: a new run, as {PID} would read it.
    for (const std::u16string& value : {u" " + real, u"+" + real, u"\t0" + real}) {
        set_env(env_parent, value.c_str());
        EXPECT_EQ(role_test(), role::parent) << std::string(value.begin(), value.end());
    }
    // Every handle opened on the way (the processes, the files asked for their final path) is closed.
    EXPECT_EQ(pal::calls(pal::op::close_handle),
              pal::calls(pal::op::open_process) + pal::calls(pal::op::create_file));
}

TEST_F(RoleTest, AnIdThatNamesTheProcessItselfGivesTheParentRole) {
    // A wrapper that sets the variable to the launcher's own id: there is no parent to join.
    set_env(env_parent, own_id().c_str());
    EXPECT_EQ(role_test(), role::parent);
    EXPECT_EQ(pal::calls(pal::op::open_process), 0u);
}

TEST_F(RoleTest, RunTokensOfAnotherFormGiveTheParentRole) {
    std::u16string real = own_id();
    pretend_to_be_another_process();
    set_env(env_parent, real.c_str());
    struct { const char* variable; const char16_t* value; bool child; } cases[] = {
        {env_start, u"133486382456789012", true}, {env_start, u"0/../../elsewhere", false},
        {env_start, u"-5", false},                {env_start, u"12 ", false},
        {env_time_us, u"000042", true},           {env_time_us, u"4x", false},
        {env_random, u"IQHFT9HQGrI", true},       {env_random, u"IQHFT9HQGrJ", false},   // 66 bits
        {env_random, u"IQHFT9HQGr", false},       {env_random, u"IQHFT9HQG+I", false},
        {env_random, u"..\\..\\x\\ab", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + std::string(c.value, c.value + std::char_traits<char16_t>::length(c.value)));
        set_env(c.variable, c.value);
        EXPECT_EQ(role_test(), c.child ? role::child : role::parent);
        unset_env(c.variable);
    }
}

TEST_F(RoleTest, AnIdThatNoProcessHasGivesTheParentRole) {
    for (const std::u16string& value : {std::u16string(u"2147483000"), std::u16string(u"-7")}) {
        set_env(env_parent, value.c_str());
        EXPECT_EQ(role_test(), role::parent);
    }
    // The system's answer for an id that no process has.
    set_env(env_parent, own_id().c_str());
    pretend_to_be_another_process();
    pal::fail_op(pal::op::open_process, pal::error_invalid_parameter);
    EXPECT_EQ(role_test(), role::parent);
}

// A live process whose image cannot be read, and that started this launcher, is most likely its
// parent launcher: taking the parent role would unpack again and start another child, which
// would do the same, without end. Another process that cannot be read starts no such chain.
TEST_F(RoleTest, AParentThatCannotBeIdentifiedEndsTheLauncher) {
    const char* message = "Error, couldn't identify the launcher process named by ORBALT_ONEFILE_PARENT\\. "
                          "\\(\\[Error 5\\] .*\\)";
    const std::uint32_t real = pal::get_current_process_id();
    for (pal::op which : {pal::op::open_process, pal::op::get_module_file_name_ex}) {
        SCOPED_TRACE(pal::op_name(which));
        pal::reset_seam();
        set_env(env_parent, own_id().c_str());
        pretend_to_be_another_process();
        pal::fail_op(which, pal::error_access_denied);
        // Not the process that started this one: a new run, as before.
        EXPECT_EQ(role_test(), role::parent);
        // The one that started it: the launcher ends, with the system's reason.
        pal::values().has_parent_process_id = true;
        pal::values().parent_process_id = real;
        EXPECT_EXIT(role_test(), ::testing::ExitedWithCode(2), message);
        // And so when that cannot be told.
        pal::values().has_parent_process_id = false;
        pal::fail_op(pal::op::get_parent_process_id, pal::error_access_denied);
        EXPECT_EXIT(role_test(), ::testing::ExitedWithCode(2), message);
    }
}

}  // namespace

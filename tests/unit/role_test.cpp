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
    void TearDown() override { unset_env(env_parent); pal::reset_seam(); }
};

TEST_F(RoleTest, ValuesThatNameNoProcessGiveTheParentRoleWithoutOpeningOne) {
    const std::u16string values[] = {u"abc", u"12x", u"2147483648", u"-2147483649", u"99999999999999999999",
                                     u"", u" ", u"+", u"-", u"1 2"};
    for (const auto& value : values) {
        pal::reset_seam();
        if (value.empty()) unset_env(env_parent); else set_env(env_parent, value.c_str());
        EXPECT_EQ(role_test(), role::parent) << std::string(value.begin(), value.end());
        EXPECT_EQ(pal::calls(pal::op::open_process), 0u) << std::string(value.begin(), value.end());
    }
}

TEST_F(RoleTest, TheSameExecutableGivesTheChildRole) {
    // This test program is a live process of its own executable file.
    for (const std::u16string& value : {own_id(), u" " + own_id(), u"+" + own_id(), u"\t0" + own_id()}) {
        set_env(env_parent, value.c_str());
        EXPECT_EQ(role_test(), role::child) << std::string(value.begin(), value.end());
    }
    // Every handle opened on the way (the processes, the files asked for their final path) is closed.
    EXPECT_EQ(pal::calls(pal::op::close_handle),
              pal::calls(pal::op::open_process) + pal::calls(pal::op::create_file));
}

TEST_F(RoleTest, ProcessesThatCannotBeAskedGiveTheParentRole) {
    // An id that no process has, a negative id, and failures of the two queries.
    for (const std::u16string& value : {std::u16string(u"2147483000"), std::u16string(u"-7")}) {
        set_env(env_parent, value.c_str());
        EXPECT_EQ(role_test(), role::parent);
    }
    set_env(env_parent, own_id().c_str());
    pal::fail_op(pal::op::open_process, pal::error_access_denied);
    EXPECT_EQ(role_test(), role::parent);
    pal::reset_seam();
    pal::fail_op(pal::op::get_module_file_name_ex, pal::error_access_denied);
    EXPECT_EQ(role_test(), role::parent);
    EXPECT_EQ(pal::calls(pal::op::close_handle), 1u);
}

}  // namespace

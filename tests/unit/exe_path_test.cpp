// The executable's own path and the rules that bring a path into resolved form.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/pal_test.h"
#include "platform/platform.h"
#include "support/paths.h"

namespace {

std::u16string prefixed(const std::u16string& text) {
    char16_t buffer[path_capacity];
    text_copy(buffer, path_capacity, text.c_str());
    apply_prefix_rules(buffer);
    return buffer;
}

TEST(PrefixRules, Table) {
    struct row { std::u16string in, out; };
    const row rows[] = {
        {u"\\\\?\\C:\\Apps\\tool.exe", u"C:\\Apps\\tool.exe"},
        {u"\\\\?\\UNC\\server\\share\\tool.exe", u"\\\\server\\share\\tool.exe"},
        {u"\\\\?\\Volume{1b3b1146-4076-11e1-84aa-806e6f6e6963}\\tool.exe",
         u"\\\\?\\Volume{1b3b1146-4076-11e1-84aa-806e6f6e6963}\\tool.exe"},
        {u"\\\\?\\unc\\server\\share\\tool.exe", u"\\\\?\\unc\\server\\share\\tool.exe"},
        {u"C:\\Apps\\tool.exe", u"C:\\Apps\\tool.exe"},
        {u"\\\\?\\", u"\\\\?\\"},
        {u"", u""},
    };
    for (const auto& r : rows) EXPECT_EQ(prefixed(r.in), r.out);
}

class ExePath : public ::testing::Test {
protected:
    // The folder is made only by the tests that need one: a death test's child process runs the
    // test again from its start on Windows and never gets to TearDown, so what it made would stay.
    void SetUp() override { pal::reset_seam(); }
    void TearDown() override {
        pal::reset_seam();
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
    void make_dir() { dir = test::fresh_directory("exe-path"); }
    std::filesystem::path dir;
};

TEST_F(ExePath, CachedAfterTheFirstRequest) {
    const char16_t* plain = get_exe_path(false);
    ASSERT_NE(plain[0], 0);
    std::uint32_t queries = pal::calls(pal::op::get_module_file_name);
    EXPECT_EQ(get_exe_path(false), plain);
    EXPECT_EQ(pal::calls(pal::op::get_module_file_name), queries);
    const char16_t* resolved = get_exe_path(true);
    ASSERT_NE(resolved, plain);
    EXPECT_EQ(get_exe_path(true), resolved);
    // The resolved form names the same file.
    EXPECT_TRUE(std::filesystem::equivalent(test::host_path(plain), test::host_path(resolved)));
}

TEST_F(ExePath, ShorteningKeepsTheLastComponent) {
    make_dir();
    std::filesystem::create_directories(dir / "Long Folder Name");
    std::ofstream(dir / "Long Folder Name" / "Some Long File.exe") << "x";
    struct row { std::u16string in; bool changes_directory_only; };
    char16_t buffer[path_capacity];

    // A file below existing folders: the file name keeps its long form.
    auto file = test::launcher_path(dir / "Long Folder Name" / "Some Long File.exe");
    text_copy(buffer, path_capacity, file.c_str());
    shorten_directory_part(buffer, path_capacity);
    std::u16string result = buffer;
    EXPECT_TRUE(result.ends_with(u"\\Some Long File.exe"));
    EXPECT_TRUE(std::filesystem::equivalent(test::host_path(result), dir / "Long Folder Name" / "Some Long File.exe"));

    // A trailing backslash: the directory is shortened and the backslash comes back.
    auto folder = test::launcher_path(dir / "Long Folder Name") + u"\\";
    text_copy(buffer, path_capacity, folder.c_str());
    shorten_directory_part(buffer, path_capacity);
    EXPECT_TRUE(std::u16string(buffer).ends_with(u"\\"));

    // A directory part that does not exist stays as it was.
    auto missing = test::launcher_path(dir / "no such folder" / "x.exe");
    text_copy(buffer, path_capacity, missing.c_str());
    shorten_directory_part(buffer, path_capacity);
    EXPECT_EQ(std::u16string(buffer), missing);

    // No backslash at all: given to the system whole; a name that does not exist stays.
    text_copy(buffer, path_capacity, u"no-such-name");
    shorten_directory_part(buffer, path_capacity);
    EXPECT_EQ(std::u16string(buffer), u"no-such-name");
}

TEST_F(ExePath, ResolutionFollowsSymbolicLinks) {
    // The build made link.exe -> target.exe; under Wine the host's folders lie on drive Z:.
    std::string fixture = ONEFILE_TEST_LINK_FIXTURE;
    if (test::on_windows()) fixture = "Z:" + fixture;
    char16_t buffer[path_capacity];
    auto link = test::launcher_path(std::filesystem::path(fixture) / "link.exe");
    text_copy(buffer, path_capacity, link.c_str());
    resolve_final_path(buffer, path_capacity, true);
    std::u16string result = buffer;
    EXPECT_TRUE(result.ends_with(u"target.exe")) << test::host_path(result);

    // resolve false and a missing file leave the text alone.
    text_copy(buffer, path_capacity, link.c_str());
    resolve_final_path(buffer, path_capacity, false);
    EXPECT_EQ(std::u16string(buffer), link);
    make_dir();
    auto missing = test::launcher_path(dir / "missing.exe");
    text_copy(buffer, path_capacity, missing.c_str());
    resolve_final_path(buffer, path_capacity, true);
    EXPECT_EQ(std::u16string(buffer), missing);
}

TEST_F(ExePath, FinalPathMustFitTheCapacity) {
    // The test program itself: a file that exists without being made here (see SetUp).
    char16_t buffer[path_capacity];
    ASSERT_NE(pal::get_module_file_name(buffer, path_capacity), 0u);
    const std::u16string file = buffer;
    text_copy(buffer, path_capacity, file.c_str());
    resolve_final_path(buffer, path_capacity, true);
    std::u16string final_form = buffer;
    // The system's answer carries the long-path prefix on Windows, removed only afterwards.
    std::size_t answer = final_form.size() + (test::on_windows() ? 4 : 0);
    // The final path with its terminator fits exactly: accepted. One unit less: abnormal end.
    text_copy(buffer, path_capacity, file.c_str());
    resolve_final_path(buffer, answer + 1, true);
    EXPECT_EQ(std::u16string(buffer), final_form);
    EXPECT_DEATH(
        {
            text_copy(buffer, path_capacity, file.c_str());
            resolve_final_path(buffer, answer, true);
        },
        "");
}

TEST_F(ExePath, FullPathOfARelativePath) {
    char16_t buffer[path_capacity];
    text_copy(buffer, path_capacity, u"some\\relative\\..\\name");
    make_full_path(buffer, path_capacity);
    auto expected = std::filesystem::current_path() / "some" / "name";
    EXPECT_EQ(test::host_path(buffer), expected);
}

TEST_F(ExePath, FullPathFailureEndsAbnormally) {
    char16_t buffer[path_capacity];
    text_copy(buffer, path_capacity, u"name");
    EXPECT_DEATH(
        {
            pal::fail_op(pal::op::get_full_path_name, pal::error_access_denied);
            make_full_path(buffer, path_capacity);
        },
        "");
    // A result that does not fit the capacity ends the same way.
    EXPECT_DEATH(make_full_path(buffer, 3), "");
}

}  // namespace

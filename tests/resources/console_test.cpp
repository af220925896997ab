// The console launcher (onefile build --console) under Wine: it shares the console with its
// application, so the application's standard input and output are the caller's, the status
// keeps all 32 bits, cmd.exe sees it in %ERRORLEVEL%, and the unpack directory is gone at the
// end as with the windowed launcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/process.h"

namespace fs = std::filesystem;

namespace {

// "entry path: <path>" from the entry's output, as a path of this process.
fs::path entry_path_in(const std::string& out) {
    const auto at = out.find("entry path: ");
    if (at == std::string::npos) return {};
    const auto end = out.find_first_of("\r\n", at);
    return fs::path(out.substr(at + 12, end - at - 12));
}

TEST(console_launcher, passes_input_output_and_the_whole_status) {
    test::run_options options;
    options.input = "typed by the user\n";
    const auto r = test::run_program(RES_CONSOLE_LAUNCHER, {"c0de0042"}, options);
    EXPECT_EQ(r.status, 0xc0de0042u) << r.err;
    EXPECT_NE(r.out.find("console entry read: typed by the user"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    const fs::path entry = entry_path_in(r.out);
    ASSERT_FALSE(entry.empty()) << r.out;
    EXPECT_FALSE(fs::exists(entry.parent_path())) << "the unpack directory is left: " << entry;
}

TEST(console_launcher, status_reaches_errorlevel_of_cmd) {
    test::run_options options;
    options.input = "from cmd\n";
    // 0x12345678 is 305419896; cmd.exe shows %ERRORLEVEL% as a signed 32-bit number.
    const std::string line = std::string(RES_CONSOLE_LAUNCHER) + " 12345678 & echo status %ERRORLEVEL%";
    const auto r = test::run_program("C:\\windows\\system32\\cmd.exe", {"/c", line}, options);
    EXPECT_NE(r.out.find("console entry read: from cmd"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("status 305419896"), std::string::npos) << r.out;
}

}  // namespace

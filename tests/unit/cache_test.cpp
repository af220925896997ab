// The cache's own checks: the descriptor its directories are asked to get (what Wine cannot show,
// since it keeps no descriptor as asked), the size check of --cache-verify against the linked
// index, and the marker.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "cache/cache.h"
#include "resources/build_config.h"
#include "platform/pal_test.h"
#include "support/paths.h"

namespace fs = std::filesystem;

namespace {

// This test's build: an index of two records, "a.txt" of 3 bytes and "d\e.bin" of 0 bytes.
const unsigned char test_index[] = {
    'a', 0, '.', 0, 't', 0, 'x', 0, 't', 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0,
    'd', 0, '\\', 0, 'e', 0, '.', 0, 'b', 0, 'i', 0, 'n', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0};

// What its configuration block would give.
const bool configured = [] {
    onefile_cache_identity = u"0123456789abcdef0123456789abcdef";
    onefile_entry_name = u"a.txt";
    onefile_cached = onefile_cache_verify = true;
    onefile_cache_index = test_index;
    onefile_cache_index_size = sizeof test_index;
    return true;
}();

std::string narrow(const char16_t* text) {
    std::string out;
    for (; *text; ++text) out += static_cast<char>(*text);
    return out;
}

std::string requested() { return narrow(pal::requested_descriptor()); }

TEST(CacheDirectories, AnElevatedLauncherAsksForALabelTheUsersOtherProcessesCannotWriteThrough) {
    const fs::path root = test::fresh_directory("cache-levels");
    for (bool elevated : {false, true}) {
        SCOPED_TRACE(elevated ? "elevated" : "not elevated");
        pal::reset_seam();
        pal::values().has_elevated = true;
        pal::values().elevated = elevated;
        const fs::path level = root / (elevated ? "high" : "user");
        EXPECT_TRUE(pal::create_private_directory(test::launcher_path(level).c_str()));
        // Protected, full access for the user, the system and the administrators only; for an
        // elevated launcher a high mandatory label with no-write-up besides.
        const std::string sddl = requested();
        EXPECT_EQ(sddl.rfind("D:P(A;OICI;FA;;;", 0), 0u) << sddl;
        EXPECT_NE(sddl.find(")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"), std::string::npos) << sddl;
        EXPECT_EQ(sddl.find(";;;WD)") == std::string::npos && sddl.find(";;;BU)") == std::string::npos, true) << sddl;
        EXPECT_EQ(sddl.find("S:(ML;OICI;NW;;;HI)") != std::string::npos, elevated) << sddl;
        // It may exist already: the levels of a cache are shared by its builds.
        EXPECT_TRUE(pal::create_private_directory(test::launcher_path(level).c_str()) ||
                    pal::get_last_error() == pal::error_already_exists);
        EXPECT_TRUE(fs::is_directory(level));
    }
    pal::reset_seam();
    fs::remove_all(root);
}

class CacheTree : public ::testing::Test {
protected:
    void SetUp() override {
        root = test::fresh_directory("cache-tree");
        fs::create_directories(root / "d");
        std::ofstream(root / "a.txt", std::ios::binary) << "abc";
        std::ofstream(root / "d" / "e.bin", std::ios::binary);
    }
    void TearDown() override { fs::remove_all(root); }
    std::u16string tree() const { return test::launcher_path(root); }
    fs::path root;
};

TEST_F(CacheTree, VerifyFindsEveryMissingOrResizedFile) {
    EXPECT_TRUE(cache_tree_verified(tree().c_str()));
    struct change {
        const char* what;
        void (*apply)(const fs::path&);
    };
    const change changes[] = {
        {"a file removed", [](const fs::path& r) { fs::remove(r / "d" / "e.bin"); }},
        {"a file grown", [](const fs::path& r) { std::ofstream(r / "a.txt", std::ios::binary) << "abcd"; }},
        {"a file cut short", [](const fs::path& r) { std::ofstream(r / "a.txt", std::ios::binary) << "ab"; }},
        {"a file turned into a folder",
         [](const fs::path& r) {
             fs::remove(r / "d" / "e.bin");
             fs::create_directories(r / "d" / "e.bin");
         }},
    };
    for (const change& c : changes) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        c.apply(root);
        EXPECT_FALSE(cache_tree_verified(tree().c_str()));
    }
}

TEST_F(CacheTree, OnlyThisBuildsMarkerMakesATreeComplete) {
    EXPECT_FALSE(cache_tree_complete(tree().c_str()));
    // The marker: UTF-16LE lines of the format, the identity and the build-time texts.
    std::u16string text = u"onefile cache 1\n" + std::u16string(onefile_cache_identity) + u"\n" + std::u16string(
                          onefile_company) + u"\n" + onefile_product + u"\n" + onefile_version + u"\n";
    std::string bytes;
    for (char16_t unit : text) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    std::ofstream(root / ".onefile-cache", std::ios::binary) << bytes;
    EXPECT_TRUE(cache_tree_complete(tree().c_str()));
    std::ofstream(root / ".onefile-cache", std::ios::binary) << bytes.substr(0, bytes.size() - 2);
    EXPECT_FALSE(cache_tree_complete(tree().c_str()));
    std::string other = bytes;
    other[2 * 17] = 'f';   // another identity
    std::ofstream(root / ".onefile-cache", std::ios::binary) << other;
    EXPECT_FALSE(cache_tree_complete(tree().c_str()));
}

}  // namespace

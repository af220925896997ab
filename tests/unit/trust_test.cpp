// Who may change a folder: the rule that judges owners and access entries on Windows (tested
// everywhere, with descriptors written out), and the trusted-path walk on the system at hand.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/pal_test.h"
#include "platform/trust.h"
#include "support/paths.h"

namespace fs = std::filesystem;

namespace {

// Judges descriptors written out as data, then runs the same kind of judgement over real folders
// and links. The table test hands each owner and its entries to others_can_change and compares the
// answer, so it needs no file system. The fixture's tests build a small tree below dir(), set
// modes, links or owners on it, and ask trusted() for the verdict and the folder it names. The
// last error then tells an untrusted folder from one that could not be examined. Cases with a
// foreign owner need root, because only root can give a file away.
constexpr const char16_t* user = u"S-1-5-21-1-2-3-1001";
// Differs from user in the last number alone, so a comparison that stopped at the shared prefix
// would take one account for the other.
constexpr const char16_t* other_user = u"S-1-5-21-1-2-3-1002";
constexpr const char16_t* system_sid = u"S-1-5-18";
constexpr const char16_t* administrators = u"S-1-5-32-544";
constexpr const char16_t* users = u"S-1-5-32-545";
constexpr const char16_t* authenticated = u"S-1-5-11";
constexpr const char16_t* everyone = u"S-1-1-0";
constexpr const char16_t* creator_owner = u"S-1-3-0";
// Owns the drive root in the first case, which has to pass, so the rule must accept this owner
// besides SYSTEM and the user.
constexpr const char16_t* installer = u"S-1-5-80-956008885-3418522649-1831038044-1850970400-2271478464";

constexpr std::uint8_t allow = pal::trust::access_allowed, deny = 1;
// Inheritance flags: 0x03 is object inherit (1) plus container inherit (2). 0x0B adds inherit-only
// (8), with which an entry applies to what is made below and not to the folder itself.
constexpr std::uint8_t oici = 0x03, oiciio = 0x0B;
// modify is full less 0xC0040: it lacks 0x40, 0x40000 and 0x80000 but keeps 0x10000, the right to
// delete, which is enough for a refusal. read_execute has none of these four bits.
constexpr std::uint32_t full = 0x1F01FF, modify = 0x1301BF, read_execute = 0x1200A9, add_subfolder = 0x4;

struct descriptor_case {
    const char* what;
    const char16_t* owner;
    // Tells a missing access list, which lets everybody do anything, from an empty one, which
    // grants nothing.
    bool has_list;
    std::vector<pal::trust::access_entry> entries;
    // Marks the folder as a link; the same write rights pass without it and are refused with it.
    bool reparse;
    bool others;
};

// Every case is judged on behalf of user. The entries for other_user carry one right each (0x40,
// 0x10000, 0x40000, 0x80000), so that each bit is shown to be enough by itself. The mask 0x120116
// has none of them, and its verdict turns on the reparse flag alone.
TEST(TrustRules, OwnersAndEntriesThatLetOthersChangeAFolder) {
    const descriptor_case cases[] = {
        // A drive's root as Windows sets it up: others may add folders there and have inherit-only
        // rights below, which concern what they make, not the path.
        {"drive root", installer, true,
         {{allow, oici, full, administrators}, {allow, oici, full, system_sid}, {allow, oici, read_execute, users},
          {allow, oiciio, modify, authenticated}, {allow, 0, add_subfolder, authenticated},
          {allow, oiciio, 0x10000000, creator_owner}},
         false, false},
        {"the users' folder", system_sid, true,
         {{allow, oici, full, system_sid}, {allow, oici, full, administrators}, {allow, oici, read_execute, users},
          {allow, oici, read_execute, everyone}},
         false, false},
        {"a profile", system_sid, true,
         {{allow, oici, full, system_sid}, {allow, oici, full, administrators}, {allow, oici, full, user}},
         false, false},
        {"owned by the user", user, true, {{allow, oici, full, user}}, false, false},
        {"owned by another user", other_user, true, {{allow, oici, full, user}}, false, true},
        {"no access list: everybody may do anything", user, false, {}, false, true},
        {"everyone full control", user, true, {{allow, oici, full, everyone}}, false, true},
        {"authenticated users modify, on the folder itself", system_sid, true, {{allow, oici, modify, authenticated}},
         false, true},
        {"another user may delete in it", user, true, {{allow, 0, 0x40, other_user}}, false, true},
        {"another user may rename it", user, true, {{allow, 0, 0x10000, other_user}}, false, true},
        {"another user may rewrite its entries", user, true, {{allow, 0, 0x40000, other_user}}, false, true},
        {"another user may take it over", user, true, {{allow, 0, 0x80000, other_user}}, false, true},
        {"generic all", user, true, {{allow, 0, 0x10000000, users}}, false, true},
        {"a denial changes nothing either way", user, true, {{deny, 0, full, everyone}}, false, false},
        // Writing a folder (adding files) is harmless; writing a link's data redirects it.
        {"others may write a folder", user, true, {{allow, 0, 0x120116, users}}, false, false},
        {"others may write a link", user, true, {{allow, 0, 0x120116, users}}, true, true},
        // What Wine shows for a host folder: 0755, 0777, 1777.
        {"wine 0755", user, true, {{allow, oici, full, system_sid}, {allow, oici, full, user}, {allow, oici, read_execute, everyone}},
         false, false},
        {"wine 0777", user, true, {{allow, oici, full, user}, {allow, oici, full, everyone}}, false, true},
        {"wine 1777", user, true, {{allow, oici, full, user}, {allow, oici, 0x1301FF, everyone}}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // data() of an empty vector may be null; the one case without entries passes a count of 0
        // and has_list false along with it.
        EXPECT_EQ(pal::trust::others_can_change(c.owner, c.has_list, c.entries.data(), c.entries.size(), user, c.reparse),
                  c.others);
    }
    // A missing SID on either side must not count as a match, while the administrators are trusted
    // even when the current user is not known.
    EXPECT_FALSE(pal::trust::sid_is_trusted(nullptr, user));
    EXPECT_FALSE(pal::trust::sid_is_trusted(user, nullptr));
    EXPECT_TRUE(pal::trust::sid_is_trusted(administrators, nullptr));
}

// Resets the platform seam before and after each test, so that neither settings nor errors planted
// by one test reach the next.
class TrustedPath : public ::testing::Test {
protected:
    void SetUp() override { pal::reset_seam(); }
    void TearDown() override {
        pal::reset_seam();
        // A test that never called dir() has nothing to remove. The error_code overload keeps a
        // failed clean-up from throwing out of TearDown.
        if (!dir_.empty()) {
            std::error_code ignored;
            fs::remove_all(dir_, ignored);
        }
    }
    // Makes the directory on the first call and returns the same one afterwards, so paths built
    // from separate calls in a test share one root.
    const fs::path& dir() {
        if (dir_.empty()) dir_ = test::fresh_directory("trust");
        return dir_;
    }
    // The walk's verdict on `path`; *untrusted the folder it names when it refuses.
    bool trusted(const fs::path& path, std::string* untrusted = nullptr) {
        // Left uninitialised, so it is read only after a refusal; on success *untrusted is emptied
        // instead, which also clears a name left by an earlier call.
        char16_t named[4096];
        bool ok = pal::check_trusted_path(test::launcher_path(path).c_str(), named, 4096);
        if (untrusted != nullptr) *untrusted = ok ? std::string() : test::host_path(named).string();
        return ok;
    }

private:
    fs::path dir_;
};

TEST_F(TrustedPath, TheTestsOwnFoldersPass) {
    fs::create_directories(dir() / "a" / "b");
    EXPECT_TRUE(trusted(dir() / "a" / "b"));
    std::string named;
    // The walk stops at the first folder that is not there: asked for a/missing/c it names
    // a/missing. The error must not be access denied, which stands for a folder that others can
    // change.
    EXPECT_FALSE(trusted(dir() / "a" / "missing" / "c", &named));
    EXPECT_NE(pal::get_last_error(), pal::error_access_denied);
    EXPECT_EQ(fs::path(named), dir() / "a" / "missing");
}

#ifdef _WIN32
// Wine shows a host folder's mode as access entries: the fixture made world-writable on the
// build host (tests/CMakeLists.txt) lets Everyone change it.
TEST_F(TrustedPath, AFolderThatEveryoneMayChangeIsRefused) {
    // Under Wine the host's folders lie on drive Z:.
    const std::u16string open = test::launcher_path("Z:" + std::string(ONEFILE_TEST_LINK_FIXTURE)) + u"\\open-folder";
    std::string named;
    // The question is about inner, but the answer names the folder above it, the one that Everyone
    // may change.
    EXPECT_FALSE(trusted(test::host_path(open + u"\\inner"), &named));
    EXPECT_EQ(pal::get_last_error(), pal::error_access_denied);
    EXPECT_EQ(named, test::host_path(open).string());
}
#else
TEST_F(TrustedPath, FoldersOthersCanChangeAreRefusedByName) {
    fs::create_directories(dir() / "open" / "inner");
    fs::create_directories(dir() / "sticky" / "inner");
    fs::create_directories(dir() / "theirs" / "inner");
    fs::create_directories(dir() / "group" / "inner");
    // The modes are set afterwards because the umask would take bits away from a mode given at
    // creation.
    chmod((dir() / "open").c_str(), 0777);
    chmod((dir() / "sticky").c_str(), 01777);
    chmod((dir() / "group").c_str(), 0775);
    // Without root the folder "theirs" stays the user's own, and its case below expects a pass
    // instead of a refusal.
    bool as_root = geteuid() == 0;
    if (as_root) {
        ASSERT_EQ(chown((dir() / "theirs").c_str(), 65534, 65534), 0);   // nobody's
    }
    // The name expected is that of the offending folder, not of the path asked for: open/inner is
    // refused as open. Mode 0775 shows that write permission for the group is enough for a
    // refusal.
    struct walk_case { const char* below; bool passes; const char* named; } cases[] = {
        {"open/inner", false, "open"},
        {"open", false, "open"},
        {"sticky/inner", true, nullptr},     // entries of a sticky folder go only by their owners
        {"sticky", true, nullptr},
        {"group/inner", false, "group"},
        {"theirs/inner", !as_root, as_root ? "theirs" : nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.below);
        std::string named;
        EXPECT_EQ(trusted(dir() / c.below, &named), c.passes);
        // named is null in the cases that pass, and a path must not be built from a null pointer.
        if (!c.passes) {
            EXPECT_EQ(pal::get_last_error(), pal::error_access_denied);
            EXPECT_EQ(fs::path(named), dir() / c.named);
        }
    }
}

// Covers a link in the middle of a path, a link at its end, a relative target, and a link whose
// owner is somebody else.
TEST_F(TrustedPath, LinksAreFollowedOnlyWhenTheyAreOurs) {
    fs::create_directories(dir() / "real" / "inner");
    fs::create_directories(dir() / "open");
    chmod((dir() / "open").c_str(), 0777);
    fs::create_directories(dir() / "open" / "beyond");
    fs::create_directory_symlink(dir() / "real", dir() / "ours");
    // A relative target is resolved from the folder that holds the link, here dir(), and not from
    // the working directory.
    fs::create_directory_symlink("real/inner", dir() / "relative");
    fs::create_directory_symlink(dir() / "open" / "beyond", dir() / "into-open");
    EXPECT_TRUE(trusted(dir() / "ours" / "inner"));
    EXPECT_TRUE(trusted(dir() / "relative"));
    std::string named;
    EXPECT_FALSE(trusted(dir() / "into-open", &named));   // where it leads is walked, and refused
    // The name is that of the real folder on the way to the target, not of the link that led
    // there.
    EXPECT_EQ(fs::path(named), dir() / "open");
    if (geteuid() == 0) {
        fs::create_directory_symlink(dir() / "real", dir() / "planted");
        // lchown changes the link itself; chown would follow it and give away real instead.
        ASSERT_EQ(lchown((dir() / "planted").c_str(), 65534, 65534), 0);
        // The same target passed through the link "ours" above, so the refusal here comes from the
        // link's owner alone.
        EXPECT_FALSE(trusted(dir() / "planted" / "inner", &named));
        EXPECT_EQ(fs::path(named), dir() / "planted");
    }
}
#endif

}  // namespace

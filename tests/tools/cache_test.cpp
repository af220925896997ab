// onefile cache list and clear against a cache root that others can write to: folders swapped
// for links (or other folders) between the listing and the removal, links inside trees, a root
// that is a link, and files that only look like markers. Everything happens in a scratch folder;
// the "victim's home" is a folder in it too. A Windows test program cannot make links (under Wine
// neither); there the cases with links are those of windows-links-test.sh, and the rest runs here.

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <functional>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "tool_support.h"
#include "tools/commands/cache.h"

namespace tool_test {
namespace {

// A marker as a cached launcher writes it: five lines of UTF-16LE.
std::string marker(const std::string& product) {
    const std::string text = "onefile cache 1\n0123456789abcdef0123456789abcdef\nCompany\n" + product + "\n1.0.0.0\n";
    std::string bytes;
    for (char c : text) bytes += {c, '\0'};
    return bytes;
}

void make_tree(const fs::path& tree, const std::string& product) {
    write_file(tree / ".onefile-cache", marker(product));
    write_file(tree / "entry.so", "entry");
    write_file(tree / "data" / "deep" / "file.txt", "data");
}

struct cleared {
    int status;
    std::string out, err;
};

cleared clear(const fs::path& root, const std::function<void()>& after_listing = {}, bool list_only = false) {
    std::ostringstream out, err;
    const int status = onefile::list_or_clear_cache(!list_only, root, std::nullopt, out, err, after_listing);
    return {status, out.str(), err.str()};
}

class cache_clear : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(home() / "Documents" / "thesis.tex", "precious");
#ifndef _WIN32
        fs::create_symlink(home() / "Documents" / "thesis.tex", home() / "link-to-thesis");
#endif
    }
    fs::path home() const { return tmp_ / "home"; }
    fs::path root() const { return tmp_ / "cache"; }
    void expect_home_untouched() const {
        EXPECT_EQ(read_file(home() / "Documents" / "thesis.tex"), "precious");
#ifdef _WIN32
        EXPECT_EQ(dir_entries(home()), (std::vector<std::string>{"Documents"}));
#else
        EXPECT_EQ(dir_entries(home()), (std::vector<std::string>{"Documents", "link-to-thesis"}));
#endif
        EXPECT_EQ(dir_entries(home() / "Documents"), std::vector<std::string>{"thesis.tex"});
    }

    scratch_dir tmp_;
};

// The attack: a planted tree whose parent (or the tree itself) is replaced after the listing,
// by a link to the victim's home or by another folder. Nothing outside the cache root goes, the
// replaced tree is reported in one line and left alone, and the other tree still goes.
TEST_F(cache_clear, FoldersReplacedAfterTheListingAreNotFollowedNorRemoved) {
    struct swap {
        const char* label;
        const char* swapped;   // below the root
        bool link;             // a link to the home (else another folder with a tree)
        const char* message;
    };
    const swap swaps[] = {
#ifndef _WIN32
        {"parent for a link to the home", "x", true, "is no longer the folder that was listed (a link or a file"},
#endif
        {"parent for another folder", "x", false, "is no longer the folder that was listed (another folder"},
#ifndef _WIN32
        {"tree for a link to the home's Documents", "x/Documents", true, "(a link or a file stands there now)"},
#endif
        {"tree for another folder", "x/Documents", false, "(another folder stands there now)"},
    };
    for (const auto& s : swaps) {
        SCOPED_TRACE(s.label);
        fs::remove_all(root());
        make_tree(root() / "x" / "Documents", "Planted");
        make_tree(root() / "y" / "0123456789abcdef0123456789abcdef", "Good");
        const fs::path swapped = root() / s.swapped;
        const fs::path aside = root() / "aside";
        const auto r = clear(root(), [&] {
            fs::rename(swapped, aside);
            if (s.link) {
                fs::create_directory_symlink(swapped.filename() == "x" ? home() : home() / "Documents", swapped);
            } else {
                make_tree(swapped.filename() == "x" ? swapped / "Documents" : swapped, "Planted");
            }
        });
        expect_home_untouched();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find("onefile: cannot remove the tree '" + (root() / "x" / "Documents").string() + "': "),
                  std::string::npos) << r.err;
        EXPECT_NE(r.err.find(s.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("Planted"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("removed 1 tree, "), std::string::npos) << r.out;
        EXPECT_EQ(dir_entries(root() / "y"), std::vector<std::string>{}) << "the other tree goes all the same";
        // What stands at the swapped name now is left as it is.
        if (!s.link) {
            EXPECT_EQ(read_file(swapped.filename() == "x" ? swapped / "Documents/entry.so" : swapped / "entry.so"), "entry");
        }
        EXPECT_EQ(read_file((swapped.filename() == "x" ? aside / "Documents" : aside) / "data/deep/file.txt"), "data");
    }
}

#ifndef _WIN32
// Links inside a tree, there from the start or put there after the listing, are removed as links.
TEST_F(cache_clear, LinksInsideATreeAreRemovedNotFollowed) {
    const fs::path tree = root() / "Company" / "Product" / "1.0.0.0" / "0123456789abcdef0123456789abcdef";
    make_tree(tree, "Product");
    fs::create_directory_symlink(home(), tree / "home");
    fs::create_symlink(home() / "Documents" / "thesis.tex", tree / "thesis.tex");
    const auto r = clear(root(), [&] {
        fs::remove_all(tree / "data");
        fs::create_directory_symlink(home() / "Documents", tree / "data");
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("removed 1 tree, "), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    expect_home_untouched();
}

// The launcher follows a link at the cache root; list and clear see the trees behind it, shown
// below the resolved root, and the link stays.
TEST_F(cache_clear, ARootThatIsALinkIsResolvedOnce) {
    make_tree(root() / "Company" / "Product" / "0123456789abcdef0123456789abcdef", "Product");
    const fs::path link = tmp_ / "link-to-cache";
    fs::create_directory_symlink(root(), link);
    const fs::path resolved = fs::canonical(root());
    const auto listed = clear(link, {}, true);
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("Product 1.0.0.0  " + (resolved / "Company/Product/0123456789abcdef0123456789abcdef").string()),
              std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("1 tree, 0.0 MB in " + resolved.string() + "\n"), std::string::npos) << listed.out;
    const auto r = clear(link);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("removed 1 tree, "), std::string::npos) << r.out;
    EXPECT_EQ(dir_entries(root() / "Company" / "Product"), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_symlink(link));
}

#endif

// Only a regular file with a marker's five lines makes a tree, and nothing else is read whole or
// waited for. A replaced copy beside a tree goes with it, also when it still holds a marker.
TEST_F(cache_clear, OnlyAMarkerMakesATreeAndOldCopiesGoWithTheirTree) {
#ifdef _WIN32
    // No FIFOs or links (see above); a large marker need not be sparse to be passed over.
    const std::vector<const char*> kept_markers = {"huge", "other", "dir-marker"};
    write_file(root() / "huge" / ".onefile-cache", "");
    fs::resize_file(root() / "huge" / ".onefile-cache", std::uintmax_t{1} << 20);
#else
    const std::vector<const char*> kept_markers = {"fifo", "huge", "linked", "other", "dir-marker"};
    const fs::path fifo = root() / "fifo";
    fs::create_directories(fifo);
    ASSERT_EQ(::mkfifo((fifo / ".onefile-cache").c_str(), 0600), 0);
    write_file(root() / "huge" / ".onefile-cache", "");
    fs::resize_file(root() / "huge" / ".onefile-cache", std::uintmax_t{1} << 32);   // sparse
    write_file(root() / "real-marker", marker("Linked"));
    fs::create_directories(root() / "linked");
    fs::create_symlink(root() / "real-marker", root() / "linked" / ".onefile-cache");
#endif
    write_file(root() / "other" / ".onefile-cache", marker("Other").substr(2));
    fs::create_directories(root() / "dir-marker" / ".onefile-cache");

    const fs::path tree = root() / "b" / "0123456789abcdef0123456789abcdef";
    make_tree(tree, "Product");
    make_tree(tree.string() + ".old-12-abc", "Product");   // with its marker still
    write_file(tree.string() + ".old-13-def/file", "x");
    write_file(tree.string() + ".staging-14-ghi/file", "not the launcher's to lose");

    const auto listed = clear(root(), {}, true);
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("1 tree, 0.0 MB"), std::string::npos) << listed.out;
    const auto r = clear(root());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("removed 1 tree, "), std::string::npos) << r.out;
    EXPECT_EQ(dir_entries(root() / "b"), std::vector<std::string>{"0123456789abcdef0123456789abcdef.staging-14-ghi"});
    for (const char* kept : kept_markers)
        EXPECT_TRUE(fs::exists(root() / kept / ".onefile-cache")) << kept;
}

}  // namespace
}  // namespace tool_test

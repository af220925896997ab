// The platform layer's contract (pal.h), the same on both targets: Windows semantics of sizes,
// error codes and text, the test seam, and processes. Processes are copies of this test program
// that run the PalChild.Run test, which does what PAL_TEST_CHILD asks.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/pal_test.h"
#include "support/paths.h"

#ifndef _WIN32
#include "platform/pal.unix.h"
#endif

namespace {

namespace fs = std::filesystem;

// Widens char by char without decoding, so it fits ASCII text only, such as the request names that
// PalProcess::start passes. Text beyond ASCII needs a real conversion.
std::u16string u16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// The returned count leaves out the terminator, so the string is built from exactly n units and
// not by looking for a zero.
std::u16string own_path() {
    char16_t buffer[4096];
    std::uint32_t n = pal::get_module_file_name(buffer, 4096);
    return std::u16string(buffer, n);
}

// The size test has to come first: without it the subtraction would wrap around for a text shorter
// than the tail.
bool ends_with(const std::u16string& text, const std::u16string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Binary mode keeps line ends and zero bytes as they are on disk. A file that cannot be opened
// reads as an empty string, so a comparison with expected content fails instead of throwing.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The seam is state shared by the whole process: injected faults, call counts and replaced values.
// It is reset before and after each test, so a test that stops at a failed ASSERT leaves nothing
// behind for the next one.
class Pal : public ::testing::Test {
protected:
    void SetUp() override { pal::reset_seam(); }
    void TearDown() override {
        pal::reset_seam();
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    // The directory is made on first use, so a test that never asks for it creates none, and
    // TearDown has nothing to remove.
    const fs::path& dir() {
        if (dir_.empty()) dir_ = test::fresh_directory("pal");
        return dir_;
    }
    // Gives the path in the form the layer takes, while dir() stays in the host's form for
    // std::filesystem. The tests use one to act and the other to check the result independently.
    std::u16string at(const std::string& relative) { return test::launcher_path(dir() / relative); }

private:
    fs::path dir_;
};

// ---- environment ------------------------------------------------------------------------------

TEST_F(Pal, EnvironmentRoundTripAndSizes) {
    // The return value has two meanings: the length without the terminator when the value fits,
    // and the size with the terminator when it does not. For "hello" that is 5 and 6, and a caller
    // tells them apart by comparing with the size it passed.
    const char16_t* name = u"PAL_TEST_VALUE";
    ASSERT_TRUE(pal::set_environment_variable(name, u"hello"));
    char16_t buffer[16] = {u'#', u'#'};
    EXPECT_EQ(pal::get_environment_variable(name, buffer, 2), 6u);   // too small: the size needed
    EXPECT_EQ(pal::get_environment_variable(name, buffer, 6), 5u);   // exact fit
    EXPECT_EQ(std::u16string(buffer), u"hello");

    // Beyond ASCII, a surrogate pair included, comes back unit for unit.
    const char16_t wide[] = u"\u00e9\u4e2d\U0001F600";
    ASSERT_TRUE(pal::set_environment_variable(name, wide));
    // One unit each for the first two characters and two for the surrogate pair make 4.
    EXPECT_EQ(pal::get_environment_variable(name, buffer, 16), 4u);
    EXPECT_EQ(std::u16string(buffer), wide);

    ASSERT_TRUE(pal::set_environment_variable(name, u""));
    EXPECT_EQ(pal::get_environment_variable(name, buffer, 16), 0u);   // empty reads as absent
    // A null value removes the variable. Reading gives 0 here as it does for the empty value and
    // for a name never set, so the count alone cannot tell these cases apart.
    ASSERT_TRUE(pal::set_environment_variable(name, nullptr));
    EXPECT_EQ(pal::get_environment_variable(name, buffer, 16), 0u);
    EXPECT_EQ(pal::get_environment_variable(u"PAL_TEST_NEVER_SET", buffer, 16), 0u);
}

TEST_F(Pal, EnvironmentNamesIgnoreLetterCase) {
    // The name is set, read, replaced and removed under different spellings. An implementation
    // that kept the spellings as separate variables would still show "one", or would leave a copy
    // behind after the removal.
    ASSERT_TRUE(pal::set_environment_variable(u"PAL_TEST_Case", u"one"));
    char16_t buffer[16] = {};
    EXPECT_EQ(pal::get_environment_variable(u"pal_test_case", buffer, 16), 3u);
    EXPECT_EQ(std::u16string(buffer), u"one");
    // Another spelling names the same variable: the value replaces the old one.
    ASSERT_TRUE(pal::set_environment_variable(u"PAL_TEST_CASE", u"two"));
    EXPECT_EQ(pal::get_environment_variable(u"PAL_TEST_Case", buffer, 16), 3u);
    EXPECT_EQ(std::u16string(buffer), u"two");
    ASSERT_TRUE(pal::set_environment_variable(u"pal_TEST_case", nullptr));
    // Both spellings used for setting are asked after the removal, so a second entry under either
    // of them would be noticed.
    EXPECT_EQ(pal::get_environment_variable(u"PAL_TEST_CASE", buffer, 16), 0u);
    EXPECT_EQ(pal::get_environment_variable(u"PAL_TEST_Case", buffer, 16), 0u);
}

TEST_F(Pal, EnvironmentLongValues) {
    // 32766 units is the most that every target keeps (Windows counts the value's bytes and
    // terminator in 16 bits); 32768 units never fit.
    std::u16string value(32766, u'v');
    // Different first and last units make a shifted or shortened value visible, which a run of
    // equal letters would hide.
    value[0] = u'a';
    value.back() = u'z';
    ASSERT_TRUE(pal::set_environment_variable(u"PAL_TEST_LONG", value.c_str()));
    std::u16string buffer(32768, u'\0');
    ASSERT_EQ(pal::get_environment_variable(u"PAL_TEST_LONG", buffer.data(), 32768), 32766u);
    EXPECT_EQ(buffer.substr(0, 32766), value);
    // 32766 units leave no room for the terminator, so the answer is the size needed, 32766 + 1 =
    // 32767.
    EXPECT_EQ(pal::get_environment_variable(u"PAL_TEST_LONG", buffer.data(), 32766), 32767u);

    std::u16string too_long(32768, u'x');
    // A refused value must leave the old one in place, which the next read proves by its length.
    EXPECT_FALSE(pal::set_environment_variable(u"PAL_TEST_LONG", too_long.c_str()));
    EXPECT_EQ(pal::get_environment_variable(u"PAL_TEST_LONG", buffer.data(), 32768), 32766u);   // unchanged
    // Removed at the end because the environment belongs to the process and outlives the fixture,
    // and child processes started later would receive the long value too.
    pal::set_environment_variable(u"PAL_TEST_LONG", nullptr);
}

// ---- files and directories --------------------------------------------------------------------

TEST_F(Pal, CreateFileWritesAndTruncates) {
    std::u16string path = at("out.bin");
    // The second content is shorter, 5 bytes after 21, so bytes left over from the first pass
    // would show if the file were not truncated. Its length is given explicitly because the zero
    // byte would otherwise end the string after 3 characters.
    for (std::string content : {std::string("first content, longer"), std::string("2nd\0x", 5)}) {
        pal::handle file = pal::create_file(path.c_str(), pal::generic_write, pal::file_share_read, pal::create_always,
                                            pal::file_attribute_normal);
        ASSERT_NE(file, pal::invalid_handle());
        std::uint32_t written = 0;
        ASSERT_TRUE(pal::write_file(file, content.data(), static_cast<std::uint32_t>(content.size()), &written));
        EXPECT_EQ(written, content.size());
        ASSERT_TRUE(pal::close_handle(file));
        EXPECT_EQ(read_file(dir() / "out.bin"), content);
    }
    std::uint32_t attributes = pal::get_file_attributes(path.c_str());
    EXPECT_NE(attributes, pal::invalid_file_attributes);
    // Only the directory bit is tested, since the other attribute bits may differ between systems.
    EXPECT_EQ(attributes & pal::file_attribute_directory, 0u);
}

TEST_F(Pal, CreateFileFailures) {
    // The parent folder is what is missing here, and that has its own code: path not found, not
    // file not found.
    std::u16string missing = at("no-such-dir\\file.bin");
    EXPECT_EQ(pal::create_file(missing.c_str(), pal::generic_write, 0, pal::create_always, pal::file_attribute_normal),
              pal::invalid_handle());
    // The last error is read directly after the failing call, before another call of the layer can
    // replace it.
    EXPECT_EQ(pal::get_last_error(), pal::error_path_not_found);

    // With no access a file opens (to ask about it), a directory does not.
    std::ofstream(dir() / "there.txt") << "x";
    std::u16string file = at("there.txt"), folder = test::launcher_path(dir());
    pal::handle query = pal::create_file(file.c_str(), 0, 7, pal::open_existing, pal::file_attribute_normal);
    ASSERT_NE(query, pal::invalid_handle());
    EXPECT_TRUE(pal::close_handle(query));
    EXPECT_EQ(pal::create_file(folder.c_str(), 0, 7, pal::open_existing, pal::file_attribute_normal),
              pal::invalid_handle());
    EXPECT_EQ(pal::get_last_error(), pal::error_access_denied);
    // Asking to write and to create always must not replace a folder: the call fails with the same
    // code as the query without access.
    EXPECT_EQ(pal::create_file(folder.c_str(), pal::generic_write, 0, pal::create_always, pal::file_attribute_normal),
              pal::invalid_handle());
    EXPECT_EQ(pal::get_last_error(), pal::error_access_denied);
}

TEST_F(Pal, CreateDirectoryAndAttributes) {
    std::u16string sub = at("sub");
    ASSERT_TRUE(pal::create_directory(sub.c_str()));
    EXPECT_NE(pal::get_file_attributes(sub.c_str()) & pal::file_attribute_directory, 0u);
    // Creating is not idempotent: the second call on the same name fails, and the caller has to
    // look at the error to learn that the folder is already there.
    EXPECT_FALSE(pal::create_directory(sub.c_str()));
    EXPECT_EQ(pal::get_last_error(), pal::error_already_exists);

    std::ofstream(dir() / "plain") << "x";
    EXPECT_FALSE(pal::create_directory(at("plain").c_str()));   // a file of that name counts too
    EXPECT_EQ(pal::get_last_error(), pal::error_already_exists);

    // Only the last component is created. With its parent missing the call fails instead of
    // building the whole chain.
    EXPECT_FALSE(pal::create_directory(at("missing\\deeper").c_str()));
    EXPECT_EQ(pal::get_last_error(), pal::error_path_not_found);

    // Here the parent exists and only the last name is absent, which gives file not found, in
    // contrast to the path not found just above.
    EXPECT_EQ(pal::get_file_attributes(at("absent").c_str()), pal::invalid_file_attributes);
    EXPECT_EQ(pal::get_last_error(), pal::error_file_not_found);
}

// The folders a, b and c are never created, so the folding has to work on the text alone. For
// example, in a\b\..\..\c the first .. takes away b and the second a, which leaves c directly
// below the base. Doubled separators collapse, a trailing one is kept and forward slashes turn
// into backslashes.
TEST_F(Pal, FullPathNameFolds) {
    std::u16string base = test::launcher_path(dir());
    struct fold_case {
        std::u16string in, out;
    } cases[] = {
        {base + u"\\a\\.\\b", base + u"\\a\\b"},
        {base + u"\\a\\..\\b", base + u"\\b"},
        {base + u"\\a\\b\\..\\..\\c", base + u"\\c"},
        {base + u"\\a\\\\b", base + u"\\a\\b"},
        {base + u"\\a\\", base + u"\\a\\"},
        {base + u"/a/b", base + u"\\a\\b"},
    };
    for (const auto& c : cases) {
        char16_t buffer[4096];
        std::uint32_t n = pal::get_full_path_name(c.in.c_str(), 4096, buffer);
        EXPECT_EQ(std::u16string(buffer, n), c.out) << test::host_path(c.in);
    }

    // Relative paths start at the current directory.
    char16_t buffer[4096];
    // "rel" does not exist in the current directory either, and the call still succeeds.
    std::uint32_t n = pal::get_full_path_name(u"rel\\x", 4096, buffer);
    EXPECT_EQ(std::u16string(buffer, n), test::launcher_path(fs::current_path() / "rel" / "x"));

    // Too small: the size needed with its terminator; just enough: the length.
    std::u16string in = base + u"\\abc";
    // The length without the terminator is passed as the buffer size first, which is one unit
    // short, and then one more, which is the smallest size that fits.
    std::uint32_t length = static_cast<std::uint32_t>(in.size());
    EXPECT_EQ(pal::get_full_path_name(in.c_str(), length, buffer), length + 1);
    EXPECT_EQ(pal::get_full_path_name(in.c_str(), length + 1, buffer), length);
}

TEST_F(Pal, TempPathEndsInBackslashAndHonoursSizes) {
    char16_t buffer[4096];
    std::uint32_t n = pal::get_temp_path(4096, buffer);
    // Zero would mean failure, and a count of 4096 or more would mean that the text did not fit.
    // Both are ruled out before the buffer is indexed with n - 1 and n.
    ASSERT_GT(n, 0u);
    ASSERT_LT(n, 4096u);
    EXPECT_EQ(buffer[n - 1], u'\\');
    EXPECT_EQ(buffer[n], 0);

    char16_t small[2] = {u'#', u'#'};
    // The result is n + 1 because a size that is too small is answered with the room for the
    // terminator counted in, while the n from the successful call leaves it out.
    EXPECT_EQ(pal::get_temp_path(2, small), n + 1);
    EXPECT_EQ(small[0], u'#');   // nothing written when it does not fit

    // The replaced value takes the place of the system's folder: 6 letters and 2 backslashes make
    // 8 units. TearDown takes it away again.
    pal::values().temp_path = u"\\forced\\";
    EXPECT_EQ(pal::get_temp_path(4096, buffer), 8u);
    EXPECT_EQ(std::u16string(buffer), u"\\forced\\");
}

TEST_F(Pal, ShortPathNameSizes) {
    fs::create_directories(dir() / "a long folder name");
    std::u16string path = at("a long folder name");
    // A null buffer of size 0 is the way to ask for the size, which includes the terminator. The
    // second call then returns one less, the plain length.
    std::uint32_t needed = pal::get_short_path_name(path.c_str(), nullptr, 0);
    ASSERT_GT(needed, 1u);
    std::u16string buffer(needed, u'\0');
    EXPECT_EQ(pal::get_short_path_name(path.c_str(), buffer.data(), needed), needed - 1);
    // The short name depends on the system and may equal the long one, so the text is not
    // compared. It only has to lead to a folder.
    EXPECT_NE(pal::get_file_attributes(buffer.c_str()) & pal::file_attribute_directory, 0u);
    // With a needed size of 2 the buffer would be large enough, and the call would rightly return
    // the length instead.
    if (needed > 2) {
        EXPECT_EQ(pal::get_short_path_name(path.c_str(), buffer.data(), 2), needed);
    }
    // A path that does not exist gives 0, so 0 never has to be taken for a size.
    EXPECT_EQ(pal::get_short_path_name(at("absent\\x").c_str(), nullptr, 0), 0u);
}

TEST_F(Pal, FinalPathThroughTheKernel32Lookup) {
    std::ofstream(dir() / "final.txt") << "x";
    pal::module kernel = pal::get_module_handle_a("Kernel32.dll");
    ASSERT_NE(kernel, nullptr);
    // Library names ignore letter case, and both spellings give the same module value, not merely
    // one that is also valid.
    EXPECT_EQ(pal::get_module_handle_a("KERNEL32.DLL"), kernel);
    // The function is fetched by name at run time and cast to its type, so a null result has to be
    // ruled out before the call.
    auto final_path = reinterpret_cast<pal::final_path_function>(pal::get_proc_address(kernel, "GetFinalPathNameByHandleW"));
    ASSERT_NE(final_path, nullptr);
    EXPECT_EQ(pal::get_proc_address(kernel, "NoSuchFunctionAnywhere"), nullptr);

    // The file is opened without read or write access, which is enough for a question about its
    // path.
    pal::handle file = pal::create_file(at("final.txt").c_str(), 0, 7, pal::open_existing, pal::file_attribute_normal);
    ASSERT_NE(file, pal::invalid_handle());
    char16_t buffer[4096];
    std::uint32_t n = final_path(file, buffer, 4096, 0);
    ASSERT_GT(n, 0u);
    ASSERT_LT(n, 4096u);
    // Only the end is compared, because the final path may carry a prefix or have links in the
    // temporary directory resolved.
    EXPECT_TRUE(ends_with(std::u16string(buffer, n), u"\\final.txt"));
    char16_t tiny[4];
    // A result above the buffer size is the sign that the path did not fit, so a caller must
    // compare the count with its size before using the text.
    EXPECT_GT(final_path(file, tiny, 4, 0), 4u);   // the size needed
    pal::close_handle(file);
}

// ---- the shell ----------------------------------------------------------------------------------

TEST_F(Pal, KnownFolders) {
    for (std::int32_t csidl : {pal::csidl_profile, pal::csidl_local_appdata}) {
        char16_t buffer[pal::max_path] = {};
        ASSERT_EQ(pal::sh_get_folder_path(csidl, buffer), pal::s_ok);
        std::u16string folder(buffer);
        ASSERT_FALSE(folder.empty());
        // Outside Windows the profile folder follows HOME and is passed on with its trailing
        // separators, so this check relies on a HOME that ends without one.
        EXPECT_NE(folder.back(), u'\\');
        EXPECT_EQ(folder.find(u'/'), std::u16string::npos);
    }
    char16_t buffer[pal::max_path];
    // An id that is neither of the two folders above must be refused with a result other than
    // s_ok.
    EXPECT_NE(pal::sh_get_folder_path(0x7777, buffer), pal::s_ok);
}

// The tree mixes nested folders, a read-only file, links to folders and files outside, and a link
// to nothing. A removal that walked through a link would delete a keep.txt in the outside folder,
// and that is what the checks after the call look for.
TEST_F(Pal, RemoveTreeTakesLinksNotTheirTargets) {
    fs::create_directories(dir() / "tree" / "a" / "b");
    std::ofstream(dir() / "tree" / "a" / "b" / "deep.txt") << "x";
    std::ofstream(dir() / "tree" / "top.txt") << "x";
    std::ofstream(dir() / "tree" / "a" / "read-only.txt") << "x";
    // Windows refuses to delete a file with this mark until the mark is taken off, so the removal
    // has to deal with it. On Unix the permissions of the folder decide, not those of the file.
    fs::permissions(dir() / "tree" / "a" / "read-only.txt", fs::perms::owner_read);   // the read-only mark on Windows
    fs::create_directories(dir() / "outside" / "inner");
    std::ofstream(dir() / "outside" / "keep.txt") << "keep";
    std::ofstream(dir() / "outside" / "inner" / "keep.txt") << "keep";
    // Links may be impossible here. The flag lets the rest of the test run without them and
    // decides at the end whether the link at the name itself is tried.
    bool linked = true;
    try {
        fs::create_directory_symlink(dir() / "outside", dir() / "tree" / "to-folder");
        fs::create_directory_symlink(dir() / "outside" / "inner", dir() / "tree" / "a" / "to-inner");
        fs::create_symlink(dir() / "outside" / "keep.txt", dir() / "tree" / "to-file");
        fs::create_symlink(dir() / "nowhere", dir() / "tree" / "dangling");
    } catch (const fs::filesystem_error&) {
        linked = false;   // no symbolic links for this user or system
    }
#ifdef _WIN32
    if (!linked) {   // Wine: the call itself, as unprivileged as Windows allows
        auto link = [&](const fs::path& target, const fs::path& at_name, DWORD flags) {
            return CreateSymbolicLinkW(at_name.wstring().c_str(), target.wstring().c_str(), flags | 0x2) != FALSE;
        };
        // The chain stops at the first link that fails, so linked becomes true only when all three
        // exist.
        linked = link(dir() / "outside", dir() / "tree" / "to-folder", SYMBOLIC_LINK_FLAG_DIRECTORY) &&
                 link(dir() / "outside" / "inner", dir() / "tree" / "a" / "to-inner", SYMBOLIC_LINK_FLAG_DIRECTORY) &&
                 link(dir() / "outside" / "keep.txt", dir() / "tree" / "to-file", 0);
    }
#endif

    EXPECT_TRUE(pal::remove_tree(at("tree").c_str()));
    // symlink_status does not follow a link, so a link left at this name would count as still
    // there even if its target were gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir() / "tree")));
    EXPECT_EQ(read_file(dir() / "outside" / "keep.txt"), "keep");
    EXPECT_EQ(read_file(dir() / "outside" / "inner" / "keep.txt"), "keep");
    if (!linked) std::printf("no symbolic links here: only the tree itself was checked\n");

    // A link at the name itself goes, its target stays; nothing there counts as removed.
    if (linked) {
        // The overload with an error code does not throw, so that on Windows the direct call below
        // can be tried next.
        std::error_code ignored;
        fs::create_directory_symlink(dir() / "outside", dir() / "link-at-the-name", ignored);
#ifdef _WIN32
        // The 3 joins the folder flag with the 0x2 that the link helper above adds.
        if (ignored) CreateSymbolicLinkW((dir() / "link-at-the-name").wstring().c_str(), (dir() / "outside").wstring().c_str(), 3);
#endif
        EXPECT_TRUE(pal::remove_tree(at("link-at-the-name").c_str()));
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir() / "link-at-the-name")));
        // The file one level down is checked because a removal that went through the link would
        // have reached it.
        EXPECT_EQ(read_file(dir() / "outside" / "inner" / "keep.txt"), "keep");
    }
    EXPECT_TRUE(pal::remove_tree(at("never-there").c_str()));
    std::ofstream(dir() / "a-file") << "x";
    // The name may also be a plain file: it is removed and counts as success, so the caller need
    // not know what stands there.
    EXPECT_TRUE(pal::remove_tree(at("a-file").c_str()));
    EXPECT_FALSE(fs::exists(dir() / "a-file"));
}

#ifdef _WIN32
TEST_F(Pal, RemoveTreeLeavesOnlyAHeldFileAndWorksOnLongPaths) {
    // 300 characters and more below the tree, beyond MAX_PATH: only the \\?\ form reaches them.
    fs::create_directories(dir() / "tree");
    // With this prefix Windows takes the path as it is, without folding it, so it has to be
    // absolute and use backslashes only.
    std::wstring deep = L"\\\\?\\" + (dir() / "tree").wstring();
    // Six names of 60 letters, each with its separator, add 6 * 61 = 366 characters to the tree's
    // own path. The letter changes from a to f, one per level.
    for (int i = 0; i < 6; ++i) {
        deep += L"\\" + std::wstring(60, wchar_t(L'a' + i));
        ASSERT_TRUE(CreateDirectoryW(deep.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    }
    std::wstring deep_file = deep + L"\\deep.txt";
    HANDLE h = CreateFileW(deep_file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    // A held file sits next to a free one, and another free file lies at the top. The removal must
    // go on past the file it cannot delete and still take everything else, the deep chain
    // included.
    fs::create_directories(dir() / "tree" / "held-folder");
    std::ofstream(dir() / "tree" / "held-folder" / "free.txt") << "x";
    std::ofstream(dir() / "tree" / "held-folder" / "held.txt") << "x";
    std::ofstream(dir() / "tree" / "free.txt") << "x";

    // The handle shares reading but not deletion, so Windows refuses to delete the file for as
    // long as it is open.
    HANDLE held = CreateFileW((dir() / "tree" / "held-folder" / "held.txt").wstring().c_str(), GENERIC_READ,
                              FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // False says that something is left, not that nothing was done.
    EXPECT_FALSE(pal::remove_tree(at("tree").c_str()));
    std::vector<std::string> left;
    for (auto& entry : fs::recursive_directory_iterator(dir() / "tree"))
        left.push_back(fs::relative(entry.path(), dir() / "tree").generic_string());
    // One entry remains at each level, so the order of the walk is certain and the list needs no
    // sorting. The folder stays only because the held file is in it.
    EXPECT_EQ(left, (std::vector<std::string>{"held-folder", "held-folder/held.txt"}));
    CloseHandle(held);
    // With the handle closed a second call finishes the work, so a removal that was only partly
    // done can simply be repeated.
    EXPECT_TRUE(pal::remove_tree(at("tree").c_str()));
    EXPECT_FALSE(fs::exists(dir() / "tree"));
}
#else
TEST_F(Pal, RemoveTreeGoesBeyondThePathLimit) {
    // Deeper than PATH_MAX: a walk by path names could not reach the bottom.
    fs::create_directories(dir() / "tree");
    // The chain is built relative to an open folder, one short name at a time, because the full
    // path would soon be too long for mkdir and open.
    int fd = open((dir() / "tree").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // 30 names of 200 characters and their separators come to 30 * 201 = 6030 characters, more
    // than the 4096 that Linux allows for one path.
    std::string component(200, 'd');
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(mkdirat(fd, component.c_str(), 0700), 0);
        int next = openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // The parent is closed before the check on the next descriptor, so no more than two are
        // open at once and a failed check leaks none.
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    int file = openat(fd, "bottom.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    close(file);
    close(fd);
    EXPECT_TRUE(pal::remove_tree(at("tree").c_str()));
    EXPECT_FALSE(fs::exists(dir() / "tree"));
}
#endif

TEST_F(Pal, RunTokensAreHeldClaimedOnceFreeAndFound) {
    const char marker[] = "marker\n";
    std::u16string token = at("ZEDA_1_2.onefile-run");
    pal::handle held = pal::create_run_token(token.c_str(), marker);
    ASSERT_NE(held, pal::invalid_handle());
    if (!test::on_windows()) {   // unreadable there while held
        EXPECT_EQ(read_file(dir() / "ZEDA_1_2.onefile-run"), marker);
    }
    EXPECT_EQ(pal::create_run_token(token.c_str(), marker), pal::invalid_handle());   // never an existing one
    EXPECT_EQ(pal::claim_run_token(token.c_str(), marker), pal::invalid_handle());    // held
    pal::close_handle(held);
    EXPECT_EQ(pal::claim_run_token(token.c_str(), "another marker\n"), pal::invalid_handle());
    pal::handle claimed = pal::claim_run_token(token.c_str(), marker);
    ASSERT_NE(claimed, pal::invalid_handle());
    EXPECT_TRUE(pal::delete_run_token(claimed, token.c_str()));
    pal::close_handle(claimed);
    EXPECT_FALSE(fs::exists(dir() / "ZEDA_1_2.onefile-run"));

    // A run ended between creating its token and writing the marker left it empty: still its own.
    std::ofstream(dir() / "ZEDA_3_4.onefile-run").close();
    std::u16string empty = at("ZEDA_3_4.onefile-run");
    claimed = pal::claim_run_token(empty.c_str(), marker);
    ASSERT_NE(claimed, pal::invalid_handle());
    EXPECT_TRUE(pal::delete_run_token(claimed, empty.c_str()));
    pal::close_handle(claimed);

    // The search gives the names that match the pattern, and only those.
    for (const char* name : {"ZEDA_a.onefile-run", "ZEDA_b.onefile-run", "ZEDA_c", "other.txt"})
        std::ofstream(dir() / name) << "x";
    std::vector<std::string> found;
    char16_t name[260];
    std::u16string pattern = at("*.onefile-run");
    pal::handle search = pal::find_first_file(pattern.c_str(), name, 260);
    ASSERT_NE(search, pal::invalid_handle());
    do found.emplace_back(name, name + std::char_traits<char16_t>::length(name));
    while (pal::find_next_file(search, name, 260));
    pal::find_close(search);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"ZEDA_a.onefile-run", "ZEDA_b.onefile-run"}));
    std::u16string none = at("*.nothing");
    EXPECT_EQ(pal::find_first_file(none.c_str(), name, 260), pal::invalid_handle());
}

#ifndef _WIN32
// A file system mounted inside a tree (a tmpfs the application made) is never entered, by the
// deletion with threads as by the one-thread removal: its files stay, and so does its mount
// point. Needs the right to mount (root); skipped otherwise.
TEST_F(Pal, DeletionLeavesAFileSystemMountedInsideTheTree) {
    const fs::path mount_point = dir() / "tree" / "inner" / "mnt";
    fs::create_directories(mount_point);
    std::ofstream(dir() / "tree" / "inner" / "file.txt") << "goes";
    std::string command = "mount -t tmpfs onefile-test " + mount_point.string() + " 2>/dev/null";
    if (geteuid() != 0 || std::system(command.c_str()) != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    struct unmount {
        std::string point;
        bool done = false;
        bool now() { return done || (done = std::system(("umount " + point).c_str()) == 0); }
        ~unmount() { now(); }
    } mounted{mount_point.string()};
    std::ofstream(mount_point / "theirs.txt") << "stays";
    for (int threads : {4, 1}) {
        SCOPED_TRACE(threads);
        if (threads > 1)
            pal::delete_files_below(at("tree").c_str(), threads);
        else
            EXPECT_FALSE(pal::remove_tree(at("tree").c_str()));   // the mount point cannot go
        EXPECT_EQ(read_file(mount_point / "theirs.txt"), "stays");
        EXPECT_FALSE(fs::exists(dir() / "tree" / "inner" / "file.txt"));
    }
    EXPECT_TRUE(mounted.now());
    EXPECT_TRUE(pal::remove_tree(at("tree").c_str()));
}
#endif

TEST_F(Pal, ThreadsDeleteTheFilesOfATreeAndFollowNoLink) {
    // Enough folders, deep and wide, that the threads share the work; a link to a folder outside
    // and a link to a file outside go themselves, what they point to stays.
    for (int i = 0; i < 300; ++i) {
        fs::path folder = dir() / "tree" / ("d" + std::to_string(i % 40)) / ("e" + std::to_string(i % 7));
        fs::create_directories(folder);
        std::ofstream(folder / ("f" + std::to_string(i))) << i;
    }
    std::ofstream(dir() / "tree" / "top.txt") << "x";
    fs::create_directories(dir() / "outside");
    std::ofstream(dir() / "outside" / "keep.txt") << "keep";
    bool linked = true;
    try {
        // d3 exists because the loop passed i = 3. This link lies below the top and the next one
        // directly at the top, so both levels are covered.
        fs::create_directory_symlink(dir() / "outside", dir() / "tree" / "d3" / "folder-link");
        fs::create_symlink(dir() / "outside" / "keep.txt", dir() / "tree" / "file-link");
    } catch (const fs::filesystem_error&) {
        linked = false;   // no symbolic links for this user or system
    }

    // The tree is inspected right after the call, so the threads must have finished their work by
    // the time it returns.
    pal::delete_files_below(at("tree").c_str(), 4);
    std::size_t files = 0;
    std::set<std::string> folders;
    for (auto& entry : fs::recursive_directory_iterator(dir() / "tree")) {
        if (entry.is_symlink() || !entry.is_directory()) ++files;
        else folders.insert(fs::relative(entry.path(), dir() / "tree").generic_string());
    }
    // Every folder goes as soon as it is empty; the top stays for the caller. A folder link
    // counts as a folder on Windows, where it is left alone, and so its folder stays; where it
    // is a plain link it goes like a file.
    EXPECT_EQ(files, 0u);
    if (test::on_windows() && linked)
        EXPECT_TRUE(folders.empty() || folders == std::set<std::string>({"d3", "d3/folder-link"}));
    else
        EXPECT_TRUE(folders.empty()) << folders.size() << " folders left";
    // This is the difference from remove_tree, which takes the top folder as well.
    EXPECT_TRUE(fs::is_directory(dir() / "tree"));
    EXPECT_EQ(read_file(dir() / "outside" / "keep.txt"), "keep");
    if (linked && !test::on_windows()) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir() / "tree" / "d3" / "folder-link")));
    }

    // Nothing there, or a file in the place of the tree: nothing happens.
    pal::delete_files_below(at("none").c_str(), 4);
    pal::delete_files_below(at("outside/keep.txt").c_str(), 4);
    EXPECT_EQ(read_file(dir() / "outside" / "keep.txt"), "keep");
}

// ---- command lines ------------------------------------------------------------------------------

TEST_F(Pal, CommandLineSplitting) {
    // The first argument has rules of its own: a quote at its start runs to the next quote, and a
    // backslash is an ordinary character. In later ones backslashes matter only before a quote.
    // Three of them and a quote give one backslash and a literal quote, while two and a quote give
    // one backslash and open or close the quoting. In "a"" b" the doubled quote ends the quoting,
    // so the space splits and b is an argument by itself.
    struct split_case {
        std::u16string line;
        std::vector<std::u16string> args;
    } cases[] = {
        {u"prog a b", {u"prog", u"a", u"b"}},
        {u"prog \t a\t\tb  ", {u"prog", u"a", u"b"}},
        {u"\"C:\\Program Files\\x.exe\" arg", {u"C:\\Program Files\\x.exe", u"arg"}},
        {u"\"C:\\dir\\\" next", {u"C:\\dir\\", u"next"}},          // no escapes in argument 0
        {u"C:\\a\\b\"c d", {u"C:\\a\\b\"c", u"d"}},
        {u"p a\\\\b", {u"p", u"a\\\\b"}},                          // backslashes alone are literal
        {u"p a\\\"b", {u"p", u"a\"b"}},                            // 2n+1 backslashes: literal quote
        {u"p a\\\\\\\"b", {u"p", u"a\\\"b"}},
        {u"p \"a\\\\\" b", {u"p", u"a\\", u"b"}},                  // 2n backslashes: n, then the quote
        {u"p a\\\\\\\\\"b c\"", {u"p", u"a\\\\b c"}},
        {u"p \"a b\" c", {u"p", u"a b", u"c"}},
        {u"p \"\" x", {u"p", u"", u"x"}},
        {u"p a\"b c\"d", {u"p", u"ab cd"}},
        {u"p \"a\"\"b\"", {u"p", u"a\"b"}},                        // "" inside quotes: a literal quote,
        {u"p \"a\"\" b\"", {u"p", u"a\"", u"b"}},                  // and the quoting ends there
    };
    for (const auto& c : cases) {
        // The count starts at -1, so a call that does not set it yields no arguments and fails the
        // comparison.
        int count = -1;
        char16_t** argv = pal::command_line_to_argv(c.line.c_str(), &count);
        ASSERT_NE(argv, nullptr);
        std::vector<std::u16string> got;
        for (int i = 0; i < count; ++i) got.emplace_back(argv[i]);
        EXPECT_EQ(got, c.args) << test::host_path(c.line);
        // The array ends with a null pointer after the last argument, as main's argv does, and the
        // count does not include it.
        EXPECT_EQ(argv[count], nullptr);
    }
}

TEST_F(Pal, EmptyCommandLineNamesTheProgram) {
    int count = 0;
    // An empty line is not an empty list: it yields one argument, the full path of the running
    // program, the same text that get_module_file_name gives.
    char16_t** argv = pal::command_line_to_argv(u"", &count);
    ASSERT_NE(argv, nullptr);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(std::u16string(argv[0]), own_path());
}

TEST_F(Pal, OwnCommandLineAndModule) {
    const char16_t* line = pal::get_command_line();
    ASSERT_NE(line, nullptr);
    // The pointer itself is compared, not the text, so callers may keep it without making a copy.
    EXPECT_EQ(pal::get_command_line(), line);   // the same text for the life of the process
    int count = 0;
    char16_t** argv = pal::command_line_to_argv(line, &count);
    ASSERT_NE(argv, nullptr);
    ASSERT_GE(count, 1);

    std::u16string path = own_path();
    EXPECT_TRUE(ends_with(path, test::on_windows() ? u"\\pal_test.exe" : u"\\pal_test"));
    char16_t small[5];
    // A cut path returns the buffer size, 5, although only 4 units and the terminator are stored.
    // A result equal to the size is thus the sign of a cut, and the last error is set as well.
    EXPECT_EQ(pal::get_module_file_name(small, 5), 5u);   // cut short: the size, no failure
    EXPECT_EQ(std::u16string(small), path.substr(0, 4));
    EXPECT_EQ(pal::get_last_error(), 122u);
}

#ifndef _WIN32
// Linux has no command line of its own: the layer builds one from main's arguments, and the
// child launch splits it again, so every argument must come back exactly.
TEST_F(Pal, SynthesizedCommandLineRoundTrips) {
    // The arguments cover what quoting can get wrong: an empty one, spaces and tabs, quotes,
    // backslashes at the end and before a quote, and characters beyond ASCII. The first has no
    // quote or backslash, since argument 0 is split without escapes.
    std::vector<std::string> args = {"/tmp/dir with space/launcher", "", "plain", "a b", "a\"b", "a\\", "a\\\"",
                                     "\\\\server\\share\\", "tab\there", "\"", "\\\"\\\"", "x  y ",
                                     "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"};
    // The pointers lead into the strings of args, so args must neither change nor go away while
    // the layer uses them.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pal_unix_set_arguments(static_cast<int>(args.size()), argv.data());
    int count = 0;
    char16_t** split = pal::command_line_to_argv(pal::get_command_line(), &count);
    // The real arguments are restored before the first check, because a failed ASSERT leaves the
    // test at once and later tests would then see the made-up ones. The split result stays usable
    // after this.
    pal_unix_set_arguments(-1, nullptr);   // back to the process's own arguments
    ASSERT_NE(split, nullptr);
    ASSERT_EQ(count, static_cast<int>(args.size()));
    EXPECT_EQ(std::u16string(split[0]), u"/tmp/dir with space/launcher");
    for (std::size_t i = 1; i < args.size(); ++i) {
        // The conversion returns a block that belongs to the caller and is released with free.
        char16_t* expected = pal_unix_to_utf16(args[i].c_str());
        EXPECT_EQ(std::u16string(split[i]), std::u16string(expected)) << args[i];
        std::free(expected);
    }
}
#endif

// ---- the seam -----------------------------------------------------------------------------------

TEST_F(Pal, SeamInjectsFaultsAndCounts) {
    EXPECT_STREQ(pal::op_name(pal::op::write_file), "write_file");
    // The enumerator count stands after the operations and is not one itself, so it has no name.
    EXPECT_EQ(pal::op_name(pal::op::count), nullptr);

    std::u16string sub = at("seam");
    pal::fail_op(pal::op::create_directory, pal::error_disk_full);
    EXPECT_FALSE(pal::create_directory(sub.c_str()));
    EXPECT_EQ(pal::get_last_error(), pal::error_disk_full);
    EXPECT_FALSE(fs::exists(dir() / "seam"));   // a failed call does nothing

    // skip 1, then 2 failures, then through again.
    pal::fail_op(pal::op::get_file_attributes, pal::error_access_denied, 1, 2);
    std::u16string folder = test::launcher_path(dir());
    std::uint32_t expected[] = {pal::file_attribute_directory, pal::invalid_file_attributes,
                                pal::invalid_file_attributes, pal::file_attribute_directory};
    for (std::uint32_t want : expected) {
        std::uint32_t got = pal::get_file_attributes(folder.c_str());
        // The failure value is checked before the mask is applied. It has all bits set, so masking
        // it would leave the directory bit and make a failure look like a folder.
        EXPECT_EQ(got == pal::invalid_file_attributes ? got : got & pal::file_attribute_directory, want);
    }
    // Injected failures count as calls: two that went through and two that failed make 4. The one
    // create_directory call that failed is counted in the same way.
    EXPECT_EQ(pal::calls(pal::op::get_file_attributes), 4u);
    EXPECT_EQ(pal::calls(pal::op::create_directory), 1u);

    pal::fail_op(pal::op::heap_alloc, pal::error_not_enough_memory);
    EXPECT_EQ(pal::heap_alloc(16), nullptr);
    // The reset clears both the pending faults and the counters, so the same allocation works
    // again on the next lines.
    pal::reset_seam();
    EXPECT_EQ(pal::calls(pal::op::get_file_attributes), 0u);
    void* block = pal::heap_alloc(16);
    EXPECT_NE(block, nullptr);
    pal::heap_free(block);
    // The same path that was refused above can be created now, which also shows that the injected
    // failure left nothing behind.
    EXPECT_TRUE(pal::create_directory(sub.c_str()));

    // Large blocks, small and large, are written through and released with heap_free; an
    // injected failure gives no block.
    for (std::size_t size : {std::size_t{100}, std::size_t{9} << 20}) {
        auto* large = static_cast<unsigned char*>(pal::heap_alloc_large(size));
        ASSERT_NE(large, nullptr);
        // Writing the whole block touches all of its memory, so a block shorter than promised
        // would not go unnoticed.
        std::memset(large, 0x5a, size);
        EXPECT_EQ(large[size - 1], 0x5a);
        pal::heap_free(large);
    }
    // The large allocator has its own operation in the seam, apart from heap_alloc, so a test can
    // make one fail without the other.
    pal::fail_op(pal::op::heap_alloc_large, pal::error_not_enough_memory);
    EXPECT_EQ(pal::heap_alloc_large(std::size_t{8} << 20), nullptr);
}

TEST_F(Pal, SeamValuesReplaceTheSystems) {
    // The numbers each come with a flag that switches the replacement on, so that zero can be a
    // replaced value too. The folders are given by their text alone.
    pal::values().has_system_time = true;
    pal::values().system_time = 133000000000000000ull;
    pal::values().has_performance_counter = true;
    pal::values().performance_counter = 12345;
    pal::values().has_process_id = true;
    pal::values().process_id = 4242;
    pal::values().profile_folder = u"C:\\Users\\someone";
    pal::values().local_appdata = u"C:\\Users\\someone\\AppData\\Local";
    EXPECT_EQ(pal::get_system_time_as_file_time(), 133000000000000000ull);
    std::int64_t counter = 0;
    EXPECT_TRUE(pal::query_performance_counter(&counter));
    EXPECT_EQ(counter, 12345);
    EXPECT_EQ(pal::get_current_process_id(), 4242u);
    char16_t buffer[pal::max_path];
    ASSERT_EQ(pal::sh_get_folder_path(pal::csidl_profile, buffer), pal::s_ok);
    EXPECT_EQ(std::u16string(buffer), u"C:\\Users\\someone");
    ASSERT_EQ(pal::sh_get_folder_path(pal::csidl_local_appdata, buffer), pal::s_ok);
    EXPECT_EQ(std::u16string(buffer), u"C:\\Users\\someone\\AppData\\Local");

    // After the reset the system's own value must come through again.
    pal::reset_seam();
    EXPECT_NE(pal::get_current_process_id(), 4242u);
}

// ---- time, errors, modules ----------------------------------------------------------------------

TEST_F(Pal, ClocksAndSleep) {
    auto since_1970 = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
    auto now = static_cast<std::int64_t>(pal::get_system_time_as_file_time());
    // The file time counts steps of 100 ns from 1601, and the constant is the distance to 1970 in
    // those steps. Ten of them make a microsecond, hence the factor 10. The tolerance of 1e8 steps
    // is 10 seconds, ample for the gap between the two readings.
    EXPECT_NEAR(static_cast<double>(now - 116444736000000000ll), static_cast<double>(since_1970) * 10, 1e8);

    std::int64_t before = 0, after = 0;
    ASSERT_TRUE(pal::query_performance_counter(&before));
    auto start = std::chrono::steady_clock::now();
    pal::sleep(30);
    // 25 ms are accepted for a sleep of 30, because the system's timer may be coarse and end the
    // wait slightly early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));
    ASSERT_TRUE(pal::query_performance_counter(&after));
    EXPECT_GT(after, before);
}

TEST_F(Pal, ErrorTexts) {
    for (std::uint32_t code : {pal::error_file_not_found, pal::error_access_denied, pal::error_already_exists}) {
        char* text = nullptr;
        // With the allocate flag the function makes the buffer itself and stores its address in
        // text, so no size is passed.
        std::uint32_t n = pal::format_message(pal::format_message_allocate_buffer | pal::format_message_from_system |
                                                  pal::format_message_ignore_inserts,
                                              code, 0, &text);
        ASSERT_GT(n, 2u) << code;
        ASSERT_NE(text, nullptr);
        // System messages end in a line break, which is part of the count. More than 2 characters
        // therefore means that there is text before it.
        EXPECT_EQ(std::string(text, n).substr(n - 2), "\r\n");
    }
}

TEST_F(Pal, MissingLibrary) {
    EXPECT_EQ(pal::load_library_ex(at("absent.dll").c_str(), pal::load_library_search_dll_load_dir), nullptr);
    std::uint32_t error = pal::get_last_error();
    // Either code is accepted, because what matters to a caller is that the library is reported as
    // not found.
    EXPECT_TRUE(error == pal::error_mod_not_found || error == pal::error_file_not_found) << error;
}

// ---- processes ----------------------------------------------------------------------------------

// The body of the child processes: PAL_TEST_CHILD says what to do; without it, nothing.
TEST(PalChild, Run) {
    const char* what = std::getenv("PAL_TEST_CHILD");
    if (!what) GTEST_SKIP() << "only as a child of the process tests";
    std::string request(what);
    if (request == "exit7") pal::exit_process(7);
    if (request == "sleep") {
        // The sleep is far longer than the parent waits before it terminates the child, but it has
        // an end, so a child that is never terminated does not stay for good.
        pal::sleep(20000);
        pal::exit_process(1);
    }
    if (request == "short") {
        // Long enough for both waiting threads of the parent to be blocked before the child ends.
        pal::sleep(300);
        pal::exit_process(3);
    }
#ifndef _WIN32
    if (request == "sigint-ignored") {   // 10 when SIGINT came in ignored, 11 otherwise
        struct sigaction action {};
        // With a null new action the call only reads the current one and changes nothing.
        sigaction(SIGINT, nullptr, &action);
        pal::exit_process(action.sa_handler == SIG_IGN ? 10 : 11);
    }
    if (request == "unhandled-term") {   // a handler that declines: the default action follows
        pal::set_console_ctrl_handler([](std::uint32_t) { return 0; }, true);
        std::raise(SIGTERM);
        // The signal should end the process during this sleep. Exit code 1 after it would show the
        // parent that the default action did not follow.
        pal::sleep(5000);
        pal::exit_process(1);
    }
#endif
    // An unknown request ends with a code that no test expects, so a misspelled one fails instead
    // of passing unnoticed.
    pal::exit_process(99);
}

class PalProcess : public Pal {
protected:
    // Starts this program again with one request. The variable is set only around the launch: the
    // child has its copy by then, and the parent must not keep it, or its own PalChild.Run would
    // act on the request. The filter keeps the child from running the other tests and starting
    // children of its own. The caller closes the returned handle; null means that the launch
    // failed.
    pal::handle start(const char* request) {
        pal::set_environment_variable(u"PAL_TEST_CHILD", u16(request).c_str());
        std::u16string exe = own_path();
        // The quotes keep a program path with spaces together as argument 0.
        std::u16string line = u"\"" + exe + u"\" --gtest_filter=PalChild.Run";
        pal::process_information info{};
        bool ok = pal::create_process(exe.c_str(), line.data(), true, pal::normal_priority_class, nullptr, &info);
        pal::set_environment_variable(u"PAL_TEST_CHILD", nullptr);
        EXPECT_TRUE(ok) << pal::get_last_error();
        // The tests work only with the process handle, so the thread's handle is given back here.
        if (info.thread) pal::close_handle(info.thread);
        EXPECT_NE(info.process_id, 0u);
        return ok ? info.process : nullptr;
    }
    static std::uint32_t exit_code(pal::handle process) {
        // A start value that no child returns shows up in the failure message if the call does not
        // write the code.
        std::uint32_t code = 0xDEAD;
        EXPECT_TRUE(pal::get_exit_code_process(process, &code));
        return code;
    }
};

TEST_F(PalProcess, ExitCodeAfterTheWait) {
    pal::handle child = start("exit7");
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(pal::wait_for_single_object(child, pal::infinite), pal::wait_object_0);
    EXPECT_EQ(exit_code(child), 7u);
    EXPECT_TRUE(pal::close_handle(child));
}

TEST_F(PalProcess, TimeoutThenTerminate) {
    pal::handle child = start("sleep");
    ASSERT_NE(child, nullptr);
    // The child sleeps for 20 seconds, so 50 ms must run out, and the exit code must still read as
    // active.
    EXPECT_EQ(pal::wait_for_single_object(child, 50), pal::wait_timeout);
    EXPECT_EQ(exit_code(child), pal::still_active);
    EXPECT_TRUE(pal::terminate_process(child, 42));
    // Termination may take a moment after the call returns, so the code is read only after a wait
    // that succeeded.
    EXPECT_EQ(pal::wait_for_single_object(child, 10000), pal::wait_object_0);
    EXPECT_EQ(exit_code(child), 42u);
    EXPECT_TRUE(pal::close_handle(child));
}

// On Unix a child's exit status can be collected only once, so the layer has to share it between
// the waiting threads. Both must see the end, and the code must still be readable afterwards.
TEST_F(PalProcess, TwoThreadsWaitOnOneHandle) {
    pal::handle child = start("short");
    ASSERT_NE(child, nullptr);
    // Both start with a value other than the expected one, so a thread that stored nothing would
    // be noticed.
    std::atomic<std::uint32_t> results[2] = {0xFFu, 0xFFu};
    std::thread a([&] { results[0] = pal::wait_for_single_object(child, 20000); });
    std::thread b([&] { results[1] = pal::wait_for_single_object(child, 20000); });
    // Both joins come before the results are read and before the handle is closed, since the
    // threads use the handle until their waits return.
    a.join();
    b.join();
    EXPECT_EQ(results[0].load(), pal::wait_object_0);
    EXPECT_EQ(results[1].load(), pal::wait_object_0);
    EXPECT_EQ(exit_code(child), 3u);
    EXPECT_TRUE(pal::close_handle(child));
}

TEST_F(PalProcess, OpenProcessAndItsImage) {
    // Ids that name no process that can be opened give null, not the invalid handle that the file
    // functions return.
    EXPECT_EQ(pal::open_process(0x410, false, 0), nullptr);
    EXPECT_EQ(pal::open_process(0x410, false, 0xFFFFFFFFu), nullptr);

    pal::handle self = pal::open_process(0x410, false, pal::get_current_process_id());
    ASSERT_NE(self, nullptr);
    char16_t buffer[2048];
    std::uint32_t n = pal::get_module_file_name_ex(self, buffer, 2048);
    EXPECT_EQ(std::u16string(buffer, n), own_path());
    // Unlike get_module_file_name, which returns the full size 5 for a cut path, this call returns
    // the units stored without the terminator, so a cut cannot be told from a path of exactly that
    // length.
    EXPECT_EQ(pal::get_module_file_name_ex(self, buffer, 5), 4u);   // cut to size - 1 without failing
    EXPECT_EQ(buffer[4], 0);
    EXPECT_TRUE(pal::close_handle(self));
}

#ifndef _WIN32
TEST_F(PalProcess, DeclinedSignalEndsTheProcess) {
    pal::handle child = start("unhandled-term");
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(pal::wait_for_single_object(child, 20000), pal::wait_object_0);
    // A process ended by a signal reports 128 plus the signal's number, as shells do: for SIGTERM
    // 128 + 15 = 143.
    EXPECT_EQ(exit_code(child), 128u + SIGTERM);
    pal::close_handle(child);
}

// Windows children inherit the Ctrl+C-ignore attribute; the stand-in keeps an ignored SIGINT
// ignored in the child and starts every other disposition at its default.
TEST_F(PalProcess, IgnoredInterruptIsInherited) {
    struct sigaction saved {}, ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // The parent ignores the signal before the launch, because the child takes its disposition
    // over at that moment.
    ASSERT_EQ(sigaction(SIGINT, &ignore, &saved), 0);
    pal::handle child = start("sigint-ignored");
    // Restored right after the launch and before the first ASSERT, so a failure cannot leave the
    // test program deaf to Ctrl+C.
    sigaction(SIGINT, &saved, nullptr);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(pal::wait_for_single_object(child, 20000), pal::wait_object_0);
    EXPECT_EQ(exit_code(child), 10u);
    pal::close_handle(child);

    // The default is set explicitly instead of being assumed, because this program may itself have
    // been started with SIGINT ignored, and the child would then rightly report 10.
    struct sigaction fresh {};
    fresh.sa_handler = SIG_DFL;
    sigemptyset(&fresh.sa_mask);
    sigaction(SIGINT, &fresh, &saved);
    child = start("sigint-ignored");
    sigaction(SIGINT, &saved, nullptr);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(pal::wait_for_single_object(child, 20000), pal::wait_object_0);
    EXPECT_EQ(exit_code(child), 11u);
    pal::close_handle(child);
}

// Bytes that are not UTF-8 travel as lone surrogates and come back unchanged, through the
// environment and through the command line that the child is started with.
TEST_F(Pal, BytesThatAreNotUtf8SurviveBothWays) {
    // Several ways to break UTF-8: bytes that never occur in it, a lead byte without its
    // continuation, an encoded surrogate and a code point above the Unicode range. The valid pair
    // at the end shows that decoding recovers afterwards.
    const std::string bytes = "\xff\xfe a\xc3(\xed\xa0\x80 \xf4\x90\x80\x80 \xc3\x84";
    char16_t* wide = pal_unix_to_utf16(bytes.c_str());
    ASSERT_NE(wide, nullptr);
    // A byte that cannot be decoded becomes 0xDC00 plus its value, so 0xFF turns into 0xDCFF. No
    // valid UTF-8 decodes to such a unit, which is what makes the way back unambiguous.
    EXPECT_EQ(wide[0], 0xDCFF);
    EXPECT_EQ(wide[1], 0xDCFE);
    ASSERT_TRUE(pal::set_environment_variable(u"PAL_TEST_BYTES", wide));
    // Read with the C library and not with the layer, so the check sees the bytes that are really
    // in the environment and that a child would receive.
    EXPECT_EQ(std::string(std::getenv("PAL_TEST_BYTES")), bytes);
    char16_t buffer[64];
    ASSERT_EQ(pal::get_environment_variable(u"PAL_TEST_BYTES", buffer, 64), std::u16string(wide).size());
    EXPECT_EQ(std::u16string(buffer), std::u16string(wide));
    pal::set_environment_variable(u"PAL_TEST_BYTES", nullptr);

    // The bytes contain spaces, so the built command line also has to quote this argument.
    std::vector<std::string> args = {"/bin/launcher", bytes};
    std::vector<char*> argv = {args[0].data(), args[1].data(), nullptr};
    pal_unix_set_arguments(2, argv.data());
    int count = 0;
    char16_t** split = pal::command_line_to_argv(pal::get_command_line(), &count);
    pal_unix_set_arguments(-1, nullptr);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(std::u16string(split[1]), std::u16string(wide));
    std::free(wide);
}

// The folder lookups give what the system holds, a trailing separator included: dropping it is
// the expander's rule.
TEST_F(Pal, KnownFolderKeepsItsTrailingSeparator) {
    const char* home = std::getenv("HOME");
    // A copy is kept because setenv may invalidate the text that getenv returned.
    const std::string saved = home ? home : "";
    setenv("HOME", "/some/home//", 1);
    char16_t buffer[pal::max_path] = {};
    EXPECT_EQ(pal::sh_get_folder_path(pal::csidl_profile, buffer), pal::s_ok);
    // HOME is put back, or removed if there was none, before the text is compared, so later tests
    // see the real one.
    if (home) setenv("HOME", saved.c_str(), 1);
    else unsetenv("HOME");
    // Both trailing slashes arrive as backslashes: neither is dropped, and the pair is not folded
    // into one.
    EXPECT_EQ(std::u16string(buffer), u"\\some\\home\\\\");
}

// It lies outside the test because a handler without captures cannot reach local variables, and it
// is atomic because the event may arrive on another thread. The value -1 means that none has
// arrived yet.
std::atomic<int> events_seen{-1};

TEST_F(Pal, HandledSignalArrivesAsConsoleEvent) {
    auto handler = [](std::uint32_t event) {
        events_seen = static_cast<int>(event);
        // A nonzero result says that the event was handled, so the signal's default action does
        // not follow and the test program lives on.
        return 1;
    };
    ASSERT_TRUE(pal::set_console_ctrl_handler(handler, true));
    std::raise(SIGINT);
    // The event may arrive some time after raise returns, so the test polls, for at most 200 * 10
    // ms = 2 seconds, and stops as soon as it is there.
    for (int i = 0; i < 200 && events_seen.load() < 0; ++i) pal::sleep(10);
    EXPECT_EQ(events_seen.load(), static_cast<int>(pal::ctrl_c_event));
}
#endif

}  // namespace

// Unpacking to disk, each test in a fresh directory of its own: files and their contents, the
// write chunks, the directory walk and the known-directory list, both roles, the failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>


#include "launcher/env.h"
#include "launcher/state.h"
#include "payload/payload.h"
#include "platform/pal_test.h"
#include "support/blob_builder.h"
#include "support/streams.h"

namespace fs = std::filesystem;

namespace {

// A host path as the platform layer takes it: UTF-16 with backslashes.
std::u16string to_pal(const fs::path& p) {
    std::u16string out = p.u16string();
    for (auto& unit : out)
        if (unit == u'/') unit = u'\\';
    return out;
}

std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << bytes;
}

std::string pattern(std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i * 7 + i / 251);
    return out;
}

class Unpack : public ::testing::Test {
protected:
    fs::path root;               // the test's own directory, also the profile folder
    std::u16string root_pal;
    std::string blob;            // the open reader reads it in place

    void SetUp() override {
        // One name per build tree and test, the same in a death test's own process (on Windows
        // it runs the test again from the start), so that the parent's TearDown removes it.
        const char* name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::size_t tree = std::hash<std::string>{}(ONEFILE_TEST_BINARY_DIR);
        root = fs::temp_directory_path() /
               ("onefile_unpack_" + std::to_string(tree % 1000000) + "_" + name);
        fs::remove_all(root);
        fs::create_directories(root);
        root_pal = to_pal(root);
        reset_state();
        use_unpack_directory(u"unpack");
    }

    void TearDown() override {
        forget_known_directories();
        pal::reset_seam();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // A fresh process as far as this subsystem goes.
    void reset_state() {
        pal::reset_seam();
        pal::values().profile_folder = root_pal.c_str();
        forget_known_directories();
        entry_dll_path[0] = 0;
        unpacking_started = false;
    }

    void use_unpack_directory(const std::u16string& below_root) {
        text_copy(unpack_directory, path_capacity, (root_pal + u"\\" + below_root).c_str());
    }

    fs::path unpacked(const std::u16string& name) {
        std::u16string relative = name;
        for (auto& unit : relative)
            if (unit == u'\\') unit = u'/';
        return root / "unpack" / fs::path(relative);
    }

    void open_records(const std::vector<test::blob_record>& records) {
        blob = test::build_blob(records);
        open_payload_blob(test::blob_bytes(blob), blob.size());
    }

    void unpack(const std::vector<test::blob_record>& records, role which = role::parent) {
        open_records(records);
        unpack_payload(which);
    }

    // The parallel unpacking with `writers` threads, in a fresh run state.
    void unpack_with_writers(const std::vector<test::blob_record>& records, int writers = 4) {
        open_records(records);
        run_with_writers(writers);
    }

    void run_with_writers(int writers) {
        prepare_writers(writers);
        unpack_payload_parallel(writers);
        unpack_threads = 1;
    }

    // The parent's unpacking of the open payload, on this thread alone (1) or with writers.
    void unpack_as_parent(int threads) {
        if (threads == 1)
            unpack_payload(role::parent);
        else
            run_with_writers(threads);
    }

    // What the run sequence sets up before the console handler is registered.
    void prepare_writers(int writers) {
        unpack_threads = writers;
        init_writers_sync();
        writers_stopped = false;
        files_in_flight = 0;
    }

    // Every file below `top` with its bytes, by relative path.
    static std::map<std::string, std::string> tree_of(const fs::path& top) {
        std::map<std::string, std::string> files;
        for (auto& entry : fs::recursive_directory_iterator(top))
            files[fs::relative(entry.path(), top).generic_string()] =
                entry.is_directory() ? std::string("(directory)") : read_file(entry.path());
        return files;
    }
};

// Records of every kind: many small files in nested folders, empty ones, files that span several
// of the writers' buffers, and names that repeat (the later record's data is what stays).
std::vector<test::blob_record> mixed_records() {
    std::vector<test::blob_record> records = {{u"app.dll", "entry"}};
    for (int i = 0; i < 300; ++i) {
        std::u16string name = u"d" + to_pal(std::to_string(i % 7)) + u"\\s" + to_pal(std::to_string(i % 3)) +
                              u"\\f" + to_pal(std::to_string(i)) + u".txt";
        records.push_back({name, pattern(static_cast<std::size_t>(i * 37 % 5000))});
        if (i % 100 == 0) records.push_back({u"big" + to_pal(std::to_string(i)) + u".bin", pattern(1500000 + i)});
        if (i % 120 == 0) records.push_back({u"again.txt", "version " + std::to_string(i)});
    }
    records.push_back({u"empty.txt", ""});
    records.push_back({u"d1\\s1\\f1.txt", "the last word"});
    return records;
}


TEST_F(Unpack, WritesEveryRecordBelowTheUnpackDirectory) {
    const std::string big = pattern(100000);
    unpack({{u"app.dll", "entry"},
            {u"lib\\a.txt", "alpha"},
            {u"lib\\sub\\b.bin", big},
            {u"empty.txt", ""},
            {u"lib\\c.txt", "gamma"}});

    EXPECT_TRUE(unpacking_started);
    EXPECT_EQ(std::u16string(entry_dll_path), root_pal + u"\\unpack\\app.dll");
    EXPECT_EQ(read_file(unpacked(u"app.dll")), "entry");
    EXPECT_EQ(read_file(unpacked(u"lib\\a.txt")), "alpha");
    EXPECT_TRUE(read_file(unpacked(u"lib\\sub\\b.bin")) == big);
    EXPECT_TRUE(fs::is_regular_file(unpacked(u"empty.txt")));
    EXPECT_EQ(fs::file_size(unpacked(u"empty.txt")), 0u);
    EXPECT_EQ(read_file(unpacked(u"lib\\c.txt")), "gamma");

    // The unpack directory is created fresh, then one creation per new directory below it; the
    // profile folder comes first in the list.
    EXPECT_EQ(pal::calls(pal::op::create_unpack_directory), 1u);
    EXPECT_EQ(pal::calls(pal::op::create_directory), 2u);
    ASSERT_EQ(known_directory_count(), 4);
    EXPECT_EQ(std::u16string(known_directory(0)), root_pal);
    EXPECT_EQ(std::u16string(known_directory(1)), root_pal + u"\\unpack");
    EXPECT_EQ(std::u16string(known_directory(2)), root_pal + u"\\unpack\\lib");
    EXPECT_EQ(std::u16string(known_directory(3)), root_pal + u"\\unpack\\lib\\sub");
    EXPECT_EQ(known_directory(4), nullptr);
    EXPECT_EQ(pal::calls(pal::op::create_file), pal::calls(pal::op::close_handle));
}

TEST_F(Unpack, WritesDataInChunksOfAtMost32768Bytes) {
    struct chunking {
        std::size_t size;
        std::uint32_t writes;
    };
    const chunking cases[] = {{0, 0}, {1, 1}, {32767, 1}, {32768, 1}, {32769, 2}, {3 * 32768 + 5, 4}};
    int n = 0;
    for (const chunking& c : cases) {
        SCOPED_TRACE(c.size);
        reset_state();
        std::u16string dir = u"case" + to_pal(std::to_string(n++));
        use_unpack_directory(dir);
        const std::string data = pattern(c.size);
        unpack({{u"f.bin", data}});
        EXPECT_EQ(pal::calls(pal::op::write_file), c.writes);
        EXPECT_TRUE(read_file(root / fs::path(dir) / "f.bin") == data);
    }
}

TEST_F(Unpack, ARepeatedNameLeavesTheLaterRecordsData) {
    unpack({{u"a.txt", "first, and longer"}, {u"big.txt", std::string(5000, 'o')}, {u"a.txt", "second"},
            {u"big.txt", ""}});
    EXPECT_EQ(read_file(unpacked(u"a.txt")), "second");
    EXPECT_EQ(read_file(unpacked(u"big.txt")), "");
    EXPECT_EQ(pal::calls(pal::op::delete_file), 2u);
}

// Whatever stands at the unpack directory's name (another user's directory, a file, a link to
// the victim's files) makes the run refuse, and it stays exactly as it was.
TEST_F(Unpack, AnythingAtTheUnpackDirectorysNameIsRefusedAndLeftAlone) {
    const fs::path victim = root / "victim";
    fs::create_directories(victim);
    write_file(victim / "thesis.tex", "precious");
    struct planted {
        const char* name;
        std::function<bool(const fs::path&)> plant;
    };
    const planted cases[] = {
        {"directory", [](const fs::path& at) {
             fs::create_directories(at);
             write_file(at / "app.dll", "someone else's");
             return true;
         }},
        {"file", [](const fs::path& at) {
             write_file(at, "a file");
             return true;
         }},
        {"link", [&](const fs::path& at) {
             std::error_code error;
             fs::create_directory_symlink(victim, at, error);
             return !error;
         }},
    };
    for (const planted& c : cases) {
        SCOPED_TRACE(c.name);
        reset_state();
        use_unpack_directory(to_pal(std::string(c.name)));
        const fs::path at = root / c.name;
        if (!c.plant(at)) {
            std::printf("no symbolic links here: the %s case is left to the end-to-end tests\n", c.name);
            continue;
        }
        const auto before = fs::symlink_status(at).type();
        EXPECT_EXIT(
            {
                test::stdout_to_stderr();
                unpack({{u"app.dll", "entry"}, {u"thesis.tex", "overwritten"}});
                std::exit(0);
            },
            ::testing::ExitedWithCode(2), "Error, unpack directory '.*" + std::string(c.name) + "' already exists\\.");
        EXPECT_EQ(fs::symlink_status(at).type(), before);
        if (before == fs::file_type::directory) EXPECT_EQ(read_file(at / "app.dll"), "someone else's");
        if (before == fs::file_type::regular) EXPECT_EQ(read_file(at), "a file");
        EXPECT_EQ(read_file(victim / "thesis.tex"), "precious");
    }
}

// The descriptor the directory is created with: protected, the user, SYSTEM and the
// Administrators only, and a high label with no-write-up only when elevated. (Wine keeps no
// integrity levels, so this is what can be checked of them.)
TEST_F(Unpack, TheUnpackDirectoryIsRequestedPrivate) {
    for (bool elevated : {false, true}) {
        SCOPED_TRACE(elevated);
        reset_state();
        use_unpack_directory(elevated ? u"high" : u"plain");
        pal::values().has_elevated = true;
        pal::values().elevated = elevated;
        unpack({{u"app.dll", "entry"}});
        const std::u16string sddl = pal::requested_descriptor();
        const std::u16string dacl = u"D:P(A;OICI;FA;;;S-1-";
        EXPECT_EQ(sddl.rfind(dacl, 0), 0u) << fs::path(sddl).string();
        EXPECT_NE(sddl.find(u")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"), std::u16string::npos);
        EXPECT_EQ(sddl.find(u"S:(ML;OICI;NW;;;HI)") != std::u16string::npos, elevated);
        EXPECT_EQ(std::count(sddl.begin(), sddl.end(), u'('), elevated ? 4 : 3);   // no other grant
    }
    char16_t out[64];
    EXPECT_DEATH(pal::private_directory_descriptor(out, 64, u"S-1-5-21-1-2-3-1000", true), "");
}

TEST_F(Unpack, EndRecordFirstCreatesOnlyTheUnpackDirectory) {
    unpack({});
    EXPECT_TRUE(unpacking_started);
    EXPECT_EQ(entry_dll_path[0], 0);
    EXPECT_TRUE(fs::is_empty(unpacked(u"")));
    EXPECT_EQ(pal::calls(pal::op::create_directory), 0u);
    EXPECT_EQ(pal::calls(pal::op::create_file), 0u);
}

TEST_F(Unpack, ChildStopsAtTheFirstName) {
    unpack({{u"bin\\app.dll", "entry"}, {u"other.txt", "other"}}, role::child);
    EXPECT_TRUE(unpacking_started);
    EXPECT_EQ(std::u16string(entry_dll_path), root_pal + u"\\unpack\\bin\\app.dll");
    EXPECT_FALSE(fs::exists(unpacked(u"")));
    EXPECT_EQ(pal::calls(pal::op::create_directory), 0u);
    EXPECT_EQ(pal::calls(pal::op::create_file), 0u);
    // Nothing past the name was read: the stream goes on with the first record's size.
    unsigned char size[8];
    read_payload(size, 8);
    EXPECT_EQ(size[0], 5);
    close_payload();
}

// A native payload says which files were programs: they are unpacked 0700, the others 0600, by
// one thread or many. An attribute the launcher does not know is damage; a Windows launcher
// refuses such a payload at its header.
TEST_F(Unpack, ProgramsOfANativePayloadAreUnpackedAsPrograms) {
    const std::vector<test::blob_record> records = {{u"app.dll", "entry", 0},
                                                    {u"bin\\tool", "#!/bin/sh\n", record_executable},
                                                    {u"bin\\data.txt", "data", 0},
                                                    {u"big.bin", std::string(3000000, 'x'), record_executable}};
    test::blob_options kind_m;
    kind_m.attributes = true;
    if (!pal::files_have_modes) {
        blob = test::build_blob(records, kind_m);
        EXPECT_EXIT(
            {
                test::stdout_to_stderr();
                open_payload_blob(test::blob_bytes(blob), blob.size());
                std::exit(0);
            },
            ::testing::ExitedWithCode(2), "^Error, couldn't find attached data header\\.\r?\n$");
        return;
    }
#ifndef _WIN32
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        reset_state();
        use_unpack_directory(threads == 1 ? u"one" : u"four");
        blob = test::build_blob(records, kind_m);
        open_payload_blob(test::blob_bytes(blob), blob.size());
        unpack_as_parent(threads);
        const fs::path top = root / (threads == 1 ? "one" : "four");
        const auto mode = [&](const char* name) { return fs::status(top / name).permissions() & fs::perms::all; };
        EXPECT_EQ(mode("bin/tool"), fs::perms::owner_all);
        EXPECT_EQ(mode("big.bin"), fs::perms::owner_all);
        EXPECT_EQ(mode("bin/data.txt"), fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(mode("app.dll"), fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(read_file(top / "bin/tool"), "#!/bin/sh\n");
    }
    for (unsigned char damaged : {0x02, 0x80, 0xFF}) {
        SCOPED_TRACE(damaged);
        for (int threads : {1, 4}) {
            EXPECT_EXIT(
                {
                    test::stdout_to_stderr();
                    reset_state();
                    use_unpack_directory(u"damaged");
                    auto bad = records;
                    bad[2].attributes = damaged;
                    blob = test::build_blob(bad, kind_m);
                    open_payload_blob(test::blob_bytes(blob), blob.size());
                    unpack_as_parent(threads);
                    std::exit(0);
                },
                ::testing::ExitedWithCode(2), "^Error, couldn't decode attached data\\.\r?\n$");
            EXPECT_FALSE(fs::exists(root / "damaged")) << "what was written stays";
        }
    }
#endif
}

TEST_F(Unpack, NameLimitIs1023Units) {
    // Four folders of 250 units and a name of 19: 1023 units, no component past a system's limit.
    std::u16string longest;
    for (int i = 0; i < 4; ++i) longest += std::u16string(250, static_cast<char16_t>(u'a' + i)) + u"\\";
    longest += std::u16string(record_name_limit - longest.size(), u'n');
    ASSERT_EQ(longest.size(), record_name_limit);
    unpack({{longest, "x"}}, role::child);
    EXPECT_EQ(std::u16string(entry_dll_path), root_pal + u"\\unpack\\" + longest);
    close_payload();

    // One unit more and the name does not end within its buffer: a damaged stream.
    EXPECT_EXIT(
        {
            test::stdout_to_stderr();
            reset_state();
            unpack({{longest + u"n", "x"}}, role::child);
            std::exit(0);
        },
        ::testing::ExitedWithCode(2), "Error, couldn't decode attached data\\.");
}

// A record whose target path does not fit its buffer cannot be unpacked: a damaged payload, in
// the child (which reads only the first name) as in the parent.
TEST_F(Unpack, TargetPathBeyondItsBufferIsADamagedPayload) {
    // An unpack directory of path_capacity - 100 units, whatever the length of the test's own
    // folder (a long TMPDIR), and a name of 120 units below it.
    ASSERT_LT(root_pal.size() + 1, path_capacity - 200);
    std::u16string deep = std::u16string(path_capacity - 100 - (root_pal.size() + 1), u'd');
    use_unpack_directory(deep);
    EXPECT_EXIT(
        {
            test::stdout_to_stderr();
            unpack({{std::u16string(120, u'n'), "x"}}, role::child);
            std::exit(0);
        },
        ::testing::ExitedWithCode(2), "^Error, couldn't decode attached data\\.\r?\n$");
}

// Records that cannot all be files below the unpack directory: a file and a folder of one name
// in either order, and, where the system ignores letter case, names that differ only in case.
// The run ends as for a damaged payload and takes back what it wrote.
TEST_F(Unpack, RecordsThatCollideAreADamagedPayload) {
    struct collision { const char16_t* first; const char16_t* second; bool windows_only; } cases[] = {
        {u"lib", u"lib\\x.txt", false},      {u"lib\\x.txt", u"lib", false},
        {u"a\\b\\c", u"a\\b", false},          {u"a\\b", u"a\\b\\c\\d", false},
        {u"Lib\\x.txt", u"lib\\y.txt", true}, {u"READ.me", u"read.ME", true},
        {u"x\\Stra\u00DFe", u"x\\STRA\u00DFE", true},
    };
    for (const auto& c : cases) {
        if (c.windows_only && !pal::windows_file_names) continue;
        SCOPED_TRACE(fs::path(std::u16string(c.first)).string() + " then " + fs::path(std::u16string(c.second)).string());
        for (int threads : {1, 4}) {
            SCOPED_TRACE(threads);
            EXPECT_EXIT(
                {
                    test::stdout_to_stderr();
                    open_records({{u"app.dll", "entry"}, {c.first, "one"}, {c.second, "two"}});
                    unpack_as_parent(threads);
                    std::exit(0);
                },
                ::testing::ExitedWithCode(2), "^Error, couldn't decode attached data\\.\r?\n$");
            EXPECT_FALSE(fs::exists(unpacked(u""))) << "what was written stays";
        }
    }
    // The same name again is the same file: the later data stays, as ever.
    unpack({{u"app.dll", "entry"}, {u"lib\\x.txt", "one"}, {u"lib\\x.txt", "two"}});
    EXPECT_EQ(read_file(unpacked(u"lib\\x.txt")), "two");
}

#ifndef _WIN32
// A file goes through the folder that the one before went to, without a walk; a folder replaced
// since is walked to afresh, and a link put in its place is not followed.
TEST_F(Unpack, AFolderReplacedSinceIsWalkedToAfresh) {
    unpack({{u"app.dll", "entry"}, {u"lib\\a.txt", "alpha"}});
    auto create = [&](const std::u16string& name) {
        pal::handle file = pal::create_file((root_pal + u"\\unpack\\" + name).c_str(), pal::generic_write, 0,
                                            pal::create_new, pal::file_flag_open_reparse_point);
        if (file == pal::invalid_handle()) return false;
        pal::close_handle(file);
        return true;
    };
    fs::remove_all(unpacked(u"lib"));
    fs::create_directory(unpacked(u"lib"));
    EXPECT_TRUE(create(u"lib\\b.txt"));
    EXPECT_TRUE(fs::is_regular_file(unpacked(u"lib\\b.txt")));

    fs::remove_all(unpacked(u"lib"));
    fs::create_directory(root / "outside");
    fs::create_directory_symlink(root / "outside", unpacked(u"lib"));
    EXPECT_TRUE(create(u"b.txt"));
    EXPECT_FALSE(create(u"lib\\c.txt"));
    EXPECT_TRUE(fs::is_empty(root / "outside"));
}
#endif

// Names that would leave the unpack directory, or name a drive or a stream, end the run as a
// damaged payload before any path is formed from them: what was written goes, nothing outside.
TEST_F(Unpack, UnsafeNamesEndTheRunAndRemoveWhatWasWritten) {
    const std::u16string names[] = {u"C:\\x", u"..\\x", u"\\x", u"a:b", u"a/../../x", u"a\\..\\..\\x",
                                    u"a\\\\b", u"a\\", u".", u"a\\.\\b", u"x/y"};
    for (const auto& name : names) {
        SCOPED_TRACE(fs::path(name).string());
        EXPECT_FALSE(record_name_is_safe(name.c_str()));
        EXPECT_EXIT(
            {
                test::stdout_to_stderr();
                unpack({{u"app.dll", "entry"}, {u"lib\\ok.txt", "ok"}, {name, "escaped"}});
                std::exit(0);
            },
            ::testing::ExitedWithCode(2), "^Error, couldn't decode attached data\\.\r?\n$");
        EXPECT_FALSE(fs::exists(unpacked(u""))) << "what was written stays";
        for (auto& entry : fs::recursive_directory_iterator(root))
            ADD_FAILURE() << "written outside: " << entry.path().string();
    }
    // The child checks its first name too, and removes nothing.
    EXPECT_EXIT(
        {
            test::stdout_to_stderr();
            unpack({{u"..\\x.dll", "x"}}, role::child);
        },
        ::testing::ExitedWithCode(2), "decode attached data");

    for (const char16_t* good : {u"a", u"a\\b\\c.txt", u"..a", u".hidden", u"a b\\\U0001F600.txt", u"CONSOLE.txt",
                                 u"COM10", u"LPT0", u"con_x", u"x.CON"})
        EXPECT_TRUE(record_name_is_safe(good)) << fs::path(std::u16string(good)).string();
    const char16_t lone[] = {u'a', 0xD800, u'b', 0};
    EXPECT_EQ(record_name_is_safe(lone), !pal::names_must_be_valid_unicode);
}

// Names this system cannot hold end the run the same way before anything is written for them:
// on every system a component past its length limit, on Windows also the names that Windows
// refuses or maps to a device.
TEST_F(Unpack, NamesTheSystemCannotHoldAreADamagedPayload) {
    const std::u16string long_component(256, u'x');
    // 128 two-byte characters: 256 bytes of UTF-8, too long natively; 128 units fit Windows.
    const std::u16string wide_component(128, u'\u00E9');
    struct name_case { std::u16string name; bool on_windows; bool natively; } cases[] = {
        {long_component, false, false},         {u"a\\" + long_component + u"\\b", false, false},
        {std::u16string(255, u'x'), true, true}, {wide_component, true, false},
        {u"CON", false, true},     {u"con.txt", false, true},    {u"a\\NUL", false, true},
        {u"Nul .log", false, true}, {u"COM1", false, true},       {u"lpt9.x\\y", false, true},
        {u"COM\u00B9", false, true}, {u"CONOUT$", false, true},  {u"conin$.x", false, true},
        {u"aux\\x", false, true},  {u"prn", false, true},
        {u"trailing.", false, true}, {u"trailing ", false, true}, {u"a.\\b", false, true},
        {u"a?b", false, true},     {u"a*b", false, true},        {u"a<b", false, true},
        {u"a>b", false, true},     {u"a|b", false, true},        {u"a\"b", false, true},
        {u"tab\tname", false, true}, {u"...", false, true},
    };
    for (const auto& c : cases) {
        bool expected = pal::windows_file_names ? c.on_windows : c.natively;
        SCOPED_TRACE(fs::path(c.name).string());
        EXPECT_EQ(record_name_is_safe(c.name.c_str()), expected);
        if (expected) continue;
        EXPECT_EXIT(
            {
                test::stdout_to_stderr();
                unpack({{u"app.dll", "entry"}, {u"lib\\ok.txt", "ok"}, {c.name, "cannot be"}});
                std::exit(0);
            },
            ::testing::ExitedWithCode(2), "^Error, couldn't decode attached data\\.\r?\n$");
        EXPECT_FALSE(fs::exists(unpacked(u""))) << "what was written stays";
    }
}

TEST_F(Unpack, WriteFailureIsReportedWithTheSystemCode) {
    EXPECT_EXIT(
        {
            pal::fail_op(pal::op::write_file, pal::error_disk_full);
            unpack({{u"app.dll", "entry"}});
        },
        ::testing::ExitedWithCode(2),
        "Error, couldn't unpack file to target path\\. \\(\\[Error 112\\]");
}

TEST_F(Unpack, DriveAndTopLevelPathsNeedNoSystemCall) {
    EXPECT_TRUE(create_directory_cached(u"C:"));
    EXPECT_TRUE(create_directory_cached(u"z:"));
    EXPECT_TRUE(ensure_parent_directories(u"C:\\file.txt"));
    EXPECT_TRUE(ensure_parent_directories(u"\\file.txt"));
    EXPECT_TRUE(ensure_parent_directories(u"file.txt"));
    EXPECT_EQ(pal::calls(pal::op::create_directory), 0u);
    ASSERT_EQ(known_directory_count(), 1);   // the profile folder only; no drive is kept
    EXPECT_EQ(std::u16string(known_directory(0)), root_pal);
}

TEST_F(Unpack, WalkGoesUpOnlyAsFarAsNeeded) {
    const std::u16string x = root_pal + u"\\x", y = x + u"\\y";
    EXPECT_TRUE(ensure_parent_directories((y + u"\\file").c_str()));
    EXPECT_TRUE(fs::is_directory(root / "x" / "y"));
    EXPECT_EQ(pal::calls(pal::op::create_directory), 3u);   // y fails, x, y

    // Known now: no further call, also for a file beside the first one.
    EXPECT_TRUE(ensure_parent_directories((y + u"\\other").c_str()));
    EXPECT_EQ(pal::calls(pal::op::create_directory), 3u);

    // A directory that exists but is not in the list costs one call, then is remembered.
    fs::create_directories(root / "made");
    EXPECT_TRUE(create_directory_cached((root_pal + u"\\made").c_str()));
    EXPECT_TRUE(create_directory_cached((root_pal + u"\\made").c_str()));
    EXPECT_EQ(pal::calls(pal::op::create_directory), 4u);
    EXPECT_EQ(known_directory_count(), 4);

    // Comparison is exact: another letter case is another entry (and, on Windows, the same
    // directory, which then already exists).
    EXPECT_TRUE(create_directory_cached((root_pal + u"\\MADE").c_str()));
    EXPECT_EQ(pal::calls(pal::op::create_directory), 5u);
    EXPECT_EQ(known_directory_count(), 5);
}

TEST_F(Unpack, WalkStopsAtTheProfileFolder) {
    // The profile folder is taken to exist and is never created, even when it does not.
    const std::u16string home = root_pal + u"\\home";
    pal::values().profile_folder = home.c_str();
    EXPECT_FALSE(ensure_parent_directories((home + u"\\a\\b\\file").c_str()));
    EXPECT_FALSE(fs::exists(root / "home"));
    EXPECT_EQ(pal::calls(pal::op::create_directory), 4u);   // b, a, a again, b again
    ASSERT_EQ(known_directory_count(), 1);
    EXPECT_EQ(std::u16string(known_directory(0)), home);
}

TEST_F(Unpack, ListKeeps1024EntriesAndStillCreatesBeyond) {
    for (int i = 0; i < 1100; ++i) {
        std::u16string dir = root_pal + u"\\d" + to_pal(std::to_string(i));
        ASSERT_TRUE(create_directory_cached(dir.c_str()));
    }
    EXPECT_EQ(known_directory_count(), known_directory_limit);
    EXPECT_TRUE(fs::is_directory(root / "d1099"));
    EXPECT_EQ(std::u16string(known_directory(1023)), root_pal + u"\\d1022");

    pal::reset_seam();
    EXPECT_TRUE(create_directory_cached((root_pal + u"\\d5").c_str()));
    EXPECT_EQ(pal::calls(pal::op::create_directory), 0u);
    EXPECT_TRUE(create_directory_cached((root_pal + u"\\d1050").c_str()));
    EXPECT_EQ(pal::calls(pal::op::create_directory), 1u);
    EXPECT_EQ(known_directory_count(), known_directory_limit);
}

TEST_F(Unpack, DirectoryWhoseCopyCannotBeMadeIsNotRemembered) {
    const std::u16string dir = root_pal + u"\\d";
    pal::fail_op(pal::op::heap_alloc, pal::error_not_enough_memory, 0, 2);   // profile and d
    EXPECT_TRUE(create_directory_cached(dir.c_str()));
    EXPECT_TRUE(fs::is_directory(root / "d"));
    EXPECT_EQ(known_directory_count(), 0);

    // The next request seeds the list and asks the system again.
    EXPECT_TRUE(create_directory_cached(dir.c_str()));
    EXPECT_EQ(pal::calls(pal::op::create_directory), 2u);
    ASSERT_EQ(known_directory_count(), 2);
    EXPECT_EQ(std::u16string(known_directory(0)), root_pal);
}

TEST_F(Unpack, ProfileFolderThatCannotBeFoundEndsAbnormally) {
    EXPECT_DEATH(
        {
            pal::fail_op(pal::op::sh_get_folder_path, pal::error_file_not_found);
            create_directory_cached((root_pal + u"\\d").c_str());
        },
        "Error, couldn't runtime expand spec '\\{HOME\\}'\\.");
}

// ---- the parallel unpacking ----------------------------------------------------------------------

TEST_F(Unpack, WritersLeaveTheTreeTheOneThreadLoopLeaves) {
    // Mixed sizes, files larger than a writer's buffer; then thousands of small records, so that
    // names and sizes run across the ends of the writers' buffers.
    std::vector<test::blob_record> small = {{u"app.dll", "entry"}};
    for (int i = 0; i < 2000; ++i)
        small.push_back({u"s" + to_pal(std::to_string(i % 13)) + u"\\t" + to_pal(std::to_string(i % 5)) + u"\\f" +
                             to_pal(std::to_string(i)),
                         pattern(static_cast<std::size_t>(i * 131 % 3000))});
    int set = 0;
    for (const auto& records : {mixed_records(), small}) {
    SCOPED_TRACE(set);
    reset_state();
    use_unpack_directory(u"one" + to_pal(std::to_string(set)));
    open_records(records);
    unpack_payload(role::parent);
    const auto one_thread = tree_of(root / ("one" + std::to_string(set)));
    const std::uint32_t directories = pal::calls(pal::op::create_directory);
    const std::uint32_t opens = pal::calls(pal::op::create_file);
    for (int writers : {2, 9}) {
        SCOPED_TRACE(writers);
        reset_state();
        std::u16string dir = u"writers" + to_pal(std::to_string(set)) + u"_" + to_pal(std::to_string(writers));
        use_unpack_directory(dir);
        unpack_with_writers(records, writers);
        EXPECT_TRUE(tree_of(root / fs::path(dir)) == one_thread);
        EXPECT_EQ(std::u16string(entry_dll_path), root_pal + u"\\" + dir + u"\\app.dll");
        // Each directory made once, on the main thread, before the first file below it.
        EXPECT_EQ(pal::calls(pal::op::create_directory), directories);
        EXPECT_EQ(pal::calls(pal::op::create_file), opens);
        EXPECT_EQ(files_in_flight, 0);
    }
    ++set;
    }
}

TEST_F(Unpack, WritersReportTheFirstFailureInStreamOrder) {
    // No file can be opened: the writers fail in whatever order they run, and the message names
    // the first record in the stream, as the one-thread loop does.
    std::vector<test::blob_record> records = {{u"app.dll", "entry"}};
    for (int i = 0; i < 400; ++i)
        records.push_back({u"d" + to_pal(std::to_string(i % 10)) + u"\\f" + to_pal(std::to_string(i)), pattern(3000)});
    EXPECT_EXIT(
        {
            pal::fail_op(pal::op::create_file, pal::error_access_denied);
            unpack_with_writers(records);
        },
        ::testing::ExitedWithCode(2), "Error, failed to open '.*unpack.app\\.dll' for writing\\.");

    // Files below d3 and d5 cannot be made (earlier records made files of those names): the
    // records collide, and the run ends as for a damaged payload, as the one-thread loop does.
    reset_state();
    records.insert(records.begin() + 1, {{u"d5", "in the way"}, {u"d3", "too"}});
    EXPECT_EXIT(
        {
            test::stdout_to_stderr();
            unpack_with_writers(records);
        },
        ::testing::ExitedWithCode(2), "^Error, couldn't decode attached data\\.\r?\n$");

    // A write that fails: the one-thread loop's message with the system's code.
    reset_state();
    use_unpack_directory(u"second");
    EXPECT_EXIT(
        {
            pal::fail_op(pal::op::write_file, pal::error_disk_full, 40);
            unpack_with_writers(mixed_records());
        },
        ::testing::ExitedWithCode(2), "Error, couldn't unpack file to target path\\. \\(\\[Error 112\\]");
}

TEST_F(Unpack, WritersFinishWhatTheyHoldBeforeADamagedStreamIsReported) {
    // The frame ends half-way: the records handed over so far are written, then the reader's message.
    std::string stream = test::record_stream(mixed_records());
    std::string frame = test::compress_frame(stream);
    blob = test::wrap_blob(frame.substr(0, frame.size() / 2));
    EXPECT_EXIT(
        {
            test::stdout_to_stderr();
            open_payload_blob(test::blob_bytes(blob), blob.size());
            run_with_writers(4);
            std::exit(0);
        },
        ::testing::ExitedWithCode(2), "Error, couldn't decode attached data\\.");
}

TEST_F(Unpack, NothingIsWrittenOnceTheWritersAreStopped) {
    // The console handler's side: stop_writers returns only when nothing is open any more, and
    // the tree it leaves is the tree that stays.
    std::vector<test::blob_record> records = {{u"app.dll", "entry"}};
    for (int i = 0; i < 3000; ++i)
        records.push_back({u"d" + to_pal(std::to_string(i % 20)) + u"\\f" + to_pal(std::to_string(i)), pattern(20000)});
    open_records(records);
    prepare_writers(4);
    std::map<std::string, std::string> at_stop;
    std::thread handler([&] {
        while (!fs::exists(unpacked(u"d0\\f500"))) std::this_thread::sleep_for(std::chrono::microseconds(200));
        stop_writers();
        at_stop = tree_of(root / "unpack");
    });
    unpack_payload_parallel(4);
    unpack_threads = 1;
    handler.join();
    EXPECT_TRUE(tree_of(root / "unpack") == at_stop);
    EXPECT_LT(at_stop.size(), records.size());
    EXPECT_EQ(files_in_flight, 0);
}

}  // namespace

namespace {

// Bytes no compressor can shrink: the frame carries them in raw blocks, as they are.
std::string incompressible(std::size_t n, std::uint32_t seed) {
    std::string out(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : out) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

std::string flipped(std::string bytes, std::size_t at) {
    bytes.at(at) = static_cast<char>(bytes[at] ^ 0x10);
    return bytes;
}

}  // namespace

// The parent checks the frame to its end before anything runs: a damaged copy ends with the
// decode message and takes back what it wrote, whatever the decoder alone would have noticed.
TEST_F(Unpack, ADamagedPayloadEndsTheRunAndLeavesNothing) {
    const std::string raw_data = incompressible(300000, 1);
    const std::string packed_data = pattern(200000);
    const std::vector<test::blob_record> records = {
        {u"app.dll", "entry"}, {u"lib\\raw.bin", raw_data}, {u"lib\\packed.bin", packed_data}};
    const std::string stream = test::record_stream(records);
    const std::string checked = test::compress_frame(stream, 3, 0, true);
    const std::string unchecked = test::compress_frame(stream, 3, 0, false);
    const std::string good = test::wrap_blob(checked);
    const std::size_t frame_end = 3 + checked.size();   // where the end byte follows

    const std::size_t in_raw = good.find(raw_data.substr(150000, 32));
    ASSERT_NE(in_raw, std::string::npos) << "the incompressible record lies in a raw block";
    // The compressed blocks of the pattern come after the raw ones; the last block ends 4 bytes
    // before the frame does.
    const std::size_t in_compressed = frame_end - 4 - 40;
    // Content after the end record, damaged: only decoding past the end record reaches it.
    const std::string trailing = incompressible(150000, 4);
    const std::string longer = test::wrap_blob(test::compress_frame(stream + trailing, 3, 0, true));
    const std::size_t in_trailing = longer.find(trailing.substr(100000, 32));
    ASSERT_NE(in_trailing, std::string::npos);

    struct damage {
        const char* label;
        std::string blob;
    };
    const std::vector<damage> cases = {
        {"raw block: a flip the decoder alone cannot see", flipped(good, in_raw)},
        {"compressed block", flipped(good, in_compressed)},
        {"checksum", flipped(good, frame_end - 1)},
        {"raw block after the end record", flipped(longer, in_trailing)},
        {"cut inside the raw block", good.substr(0, in_raw)},
        {"cut inside the checksum", good.substr(0, frame_end - 2)},
        {"cut after the frame, inside the tail", good.substr(0, good.size() - 3)},
        {"bytes appended inside the frame", test::wrap_blob(checked + "pad")},
        {"frame shortened, its tail moved up", test::wrap_blob(checked.substr(0, checked.size() - 1))},
    };
    // The writers' launcher checks the frame on a thread of its own: the same verdicts.
    int n = 0;
    for (int threads : {1, 4})
    for (const damage& c : cases) {
        SCOPED_TRACE(std::string(c.label) + ", threads " + std::to_string(threads));
        reset_state();
        const std::u16string dir = u"damaged" + to_pal(std::to_string(n++));
        use_unpack_directory(dir);
        blob = c.blob;
        EXPECT_EXIT(
            {
                test::stdout_to_stderr();
                open_payload_blob(test::blob_bytes(blob), blob.size());
                unpack_as_parent(threads);
                std::fputs("came through", stderr);
                std::exit(0);
            },
            ::testing::ExitedWithCode(2), "^Error, couldn't decode attached data\\.\r?\n$");
        EXPECT_FALSE(fs::exists(root / fs::path(dir))) << "what the run wrote is gone";
    }

    // A directory this run did not make is left as it was, with what the run wrote in it.
    reset_state();
    fs::create_directories(unpacked(u""));
    write_file(unpacked(u"keep.txt"), "older");
    use_unpack_directory(u"unpack");
    blob = flipped(good, in_raw);
    EXPECT_EXIT(
        {
            open_payload_blob(test::blob_bytes(blob), blob.size());
            unpack_payload(role::parent);
            std::exit(0);
        },
        ::testing::ExitedWithCode(2), "");
    EXPECT_EQ(read_file(unpacked(u"keep.txt")), "older");
}

TEST_F(Unpack, AWholeFrameIsCheckedToItsEndAndOnlyItsRecordsAreWritten) {
    const std::string raw_data = incompressible(200000, 2);
    const std::string stream = test::record_stream({{u"app.dll", "entry"}, {u"raw.bin", raw_data}});

    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        const std::string suffix = std::to_string(threads);
        // Content after the end record is decoded with the rest, so that the checksum is
        // reached, and never written.
        reset_state();
        use_unpack_directory(u"extra" + to_pal(suffix));
        blob = test::wrap_blob(test::compress_frame(stream + incompressible(150000, 3), 3, 0, true));
        open_payload_blob(test::blob_bytes(blob), blob.size());
        unpack_as_parent(threads);
        EXPECT_TRUE(read_file(root / ("extra" + suffix) / "raw.bin") == raw_data);
        EXPECT_EQ(std::distance(fs::directory_iterator(root / ("extra" + suffix)), fs::directory_iterator()), 2);

        // The same when the stream fills the decoder's output exactly (1 MiB, a writer buffer
        // and eight reader windows), so that only one more call reaches the frame's end.
        reset_state();
        use_unpack_directory(u"exact" + to_pal(suffix));
        blob = test::wrap_blob(test::compress_frame(stream + incompressible((1 << 20) - stream.size(), 5), 3, 0, true));
        open_payload_blob(test::blob_bytes(blob), blob.size());
        unpack_as_parent(threads);
        EXPECT_TRUE(read_file(root / ("exact" + suffix) / "raw.bin") == raw_data);

        // Without a checksum a whole frame is accepted as before, even with a flip in a raw
        // block: the file is written with the wrong byte. That is what the checksum is for.
        reset_state();
        use_unpack_directory(u"unchecked" + to_pal(suffix));
        const std::string plain = test::wrap_blob(test::compress_frame(stream, 3, 0, false));
        blob = flipped(plain, plain.find(raw_data.substr(100000, 32)));
        open_payload_blob(test::blob_bytes(blob), blob.size());
        unpack_as_parent(threads);
        const std::string written = read_file(root / ("unchecked" + suffix) / "raw.bin");
        EXPECT_EQ(written.size(), raw_data.size());
        EXPECT_FALSE(written == raw_data);
    }

    // The child reads the first name only: a damaged frame does not stop it there.
    reset_state();
    use_unpack_directory(u"child");
    const std::string good = test::wrap_blob(test::compress_frame(stream, 3, 0, true));
    blob = flipped(good, good.size() - 10);
    open_payload_blob(test::blob_bytes(blob), blob.size());
    unpack_payload(role::child);
    EXPECT_EQ(std::u16string(entry_dll_path), root_pal + u"\\child\\app.dll");
    close_payload();
}

// Unpacking to disk, each test in a fresh directory of its own: files and their contents, the
// write chunks, the directory walk and the known-directory list, both roles, the failures.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <filesystem>
#include <fstream>
#include <functional>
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

    // One creation per new directory; the profile folder comes first in the list.
    EXPECT_EQ(pal::calls(pal::op::create_directory), 3u);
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

TEST_F(Unpack, RewritesFilesThatExistAndLeavesOthersAlone) {
    fs::create_directories(unpacked(u""));
    write_file(unpacked(u"big.txt"), std::string(5000, 'o'));
    write_file(unpacked(u"empty.txt"), "not yet empty");
    write_file(unpacked(u"keep.txt"), "untouched");

    unpack({{u"a.txt", "first, and longer"},
            {u"big.txt", "xy"},
            {u"a.txt", "second"},
            {u"empty.txt", ""}});

    EXPECT_EQ(read_file(unpacked(u"a.txt")), "second");
    EXPECT_EQ(read_file(unpacked(u"big.txt")), "xy");
    EXPECT_EQ(read_file(unpacked(u"empty.txt")), "");
    EXPECT_EQ(read_file(unpacked(u"keep.txt")), "untouched");
    EXPECT_EQ(pal::calls(pal::op::create_file), 4u);
}

TEST_F(Unpack, EndRecordFirstCreatesNothing) {
    unpack({});
    EXPECT_TRUE(unpacking_started);
    EXPECT_EQ(entry_dll_path[0], 0);
    EXPECT_FALSE(fs::exists(unpacked(u"")));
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

TEST_F(Unpack, NameLimitIs1023Units) {
    const std::u16string longest(record_name_limit, u'n');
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

TEST_F(Unpack, TargetPathBeyondItsBufferEndsAbnormally) {
    std::u16string deep = std::u16string(path_capacity - 100, u'd');
    use_unpack_directory(deep);
    EXPECT_DEATH(unpack({{std::u16string(120, u'n'), "x"}}, role::child), "");
}

TEST_F(Unpack, PathComponentThatIsAFileFailsToOpen) {
    fs::create_directories(unpacked(u""));
    write_file(unpacked(u"lib"), "a file, not a directory");
    EXPECT_EXIT(unpack({{u"app.dll", "entry"}, {u"lib\\x.txt", "x"}}),
                ::testing::ExitedWithCode(2),
                "Error, failed to open '.*unpack.lib.x\\.txt' for writing\\.");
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
    const auto records = mixed_records();
    unpack(records);
    const auto one_thread = tree_of(root / "unpack");
    const std::uint32_t directories = pal::calls(pal::op::create_directory);
    for (int writers : {2, 9}) {
        SCOPED_TRACE(writers);
        reset_state();
        std::u16string dir = u"writers" + to_pal(std::to_string(writers));
        use_unpack_directory(dir);
        unpack_with_writers(records, writers);
        EXPECT_TRUE(tree_of(root / fs::path(dir)) == one_thread);
        EXPECT_EQ(std::u16string(entry_dll_path), root_pal + u"\\" + dir + u"\\app.dll");
        // Each directory made once, on the main thread, before the first file below it.
        EXPECT_EQ(pal::calls(pal::op::create_directory), directories);
        EXPECT_EQ(pal::calls(pal::op::create_file), records.size());
        EXPECT_EQ(files_in_flight, 0);
    }
}

TEST_F(Unpack, WritersReportTheFirstFailureInStreamOrder) {
    // Two files cannot be opened (a file stands where their folder would be); whichever writer
    // meets its obstacle first, the message names the earlier one in the stream.
    fs::create_directories(unpacked(u""));
    write_file(unpacked(u"d3"), "in the way");
    write_file(unpacked(u"d5"), "in the way too");
    std::vector<test::blob_record> records = {{u"app.dll", "entry"}};
    for (int i = 0; i < 400; ++i)
        records.push_back({(i < 300 ? u"ok" : u"d") + to_pal(std::to_string(i % 10)) + u"\\f" +
                               to_pal(std::to_string(i)),
                           pattern(3000)});
    EXPECT_EXIT(unpack_with_writers(records), ::testing::ExitedWithCode(2),
                "Error, failed to open '.*unpack.d3.f303' for writing\\.");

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

// onefile pack: the blob's layout, the record stream inside it (decoded by the stock zstd
// program), the frame parameters, reproducibility and the refusals.

#define ZSTD_STATIC_LINKING_ONLY
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif
#include <zstd.h>

#include <functional>

#include <gtest/gtest.h>

#include "payload/format.h"
#include "tool_support.h"
#include "tools/onefile.h"

namespace tool_test {
namespace {

using records = std::vector<std::pair<std::u16string, std::string>>;

// A small application: nested folders, an empty file, names outside ASCII (one beyond the
// BMP), and a file that spans several read chunks. Returns the records in the order the blob
// must hold them, written out by hand: entry first, then UTF-16 code unit order ('\' sorts
// after '0', a surrogate pair before U+FF01, upper case before lower case).
records make_app(const fs::path& app) {
    // big.bin has 2621457 bytes, which pushes the stream past 2^21 bytes and so sets the window
    // log that the layout test expects. The entry comes first although "B.txt" sorts before it.
    const records expected = {
        {u"lib\\entry.so", noise(5000, 1)},
        {u"B.txt", "upper"},
        {u"a.txt", "lower"},
        {u"big.bin", noise((5u << 19) + 17, 2)},
        {u"donn\u00e9es\\\u00e9lan.txt", "accents"},
        {u"nested0.txt", "sorts before nested\\"},
        {u"nested\\deeper\\deepest\\leaf.txt", "leaf"},
        {u"zero", ""},
        {u"\U0001F600.txt", "astral"},
        {u"\uFF01.txt", "fullwidth"},
    };
    // Entry i is the path on disk of expected[i], with '/' for '\\'. The two lists must keep the
    // same order and length, and the loop below starts at the last index, 9, so a new file means a
    // change in three places.
    const char* disk_names[] = {
        "lib/entry.so", "B.txt", "a.txt", "big.bin", "donn\u00e9es/\u00e9lan.txt", "nested0.txt",
        "nested/deeper/deepest/leaf.txt", "zero", "\U0001F600.txt", "\uFF01.txt"};
    // Written in another order than the expected one, so that creation order cannot help.
    for (int i = 9; i >= 0; --i) write_file(app / u8(disk_names[i]), expected[i].second);
    return expected;
}

// Computes the length of the record stream without building it: 2 bytes for the end record, and
// per record the name in two-byte units with its terminator, 8 bytes of size and the data. A
// single "e.dll" of 5 bytes gives 2 + 12 + 8 + 5 = 27.
std::uint64_t stream_size(const records& rs) {
    std::uint64_t total = 2;
    for (const auto& [name, data] : rs) total += 2 * (name.size() + 1) + 8 + data.size();
    return total;
}

// The smallest power of two that holds the stream, from 2^10 up to the limit. 4096 bytes give 12,
// since 2^12 is not less than 4096; 4097 give 13. At the limit the loop stops even if the stream
// is larger.
int expected_window_log(std::uint64_t stream) {
    int log = 10;
    while (log < frame_window_log_limit && (std::uint64_t{1} << log) < stream) ++log;
    return log;
}

// 64 MiB, the output buffer for decoding with the library. A stream decoded in these tests must
// fit into it; the largest has 18025838 bytes.
constexpr std::size_t stream_limit = 64 << 20;

// The frame's content, decoded by the zstd program when there is one.
std::string decode_frame(const scratch_dir& tmp, const std::string& frame) {
    // Without the program the library decodes in one call. The frame does not record its content
    // size, so the buffer is made as large as the limit and cut down afterwards.
    if (std::string(ONEFILE_ZSTD_PROGRAM).empty()) {
        std::string out(stream_limit, '\0');
        const size_t n = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
        EXPECT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
        // On failure n is an error code and, taken as a size, a huge number; the string is emptied
        // instead, and the caller's comparison fails too.
        out.resize(ZSTD_isError(n) ? 0 : n);
        return out;
    }
    write_file(tmp / "frame.zst", frame);
    // No file is named among the arguments, so zstd reads the frame from standard input and, with
    // -c, writes the content to standard output.
    const auto r = run({ONEFILE_ZSTD_PROGRAM, "-d", "-c", "-q"}, tmp / "frame.zst");
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

TEST(Pack, WritesHeaderOneFrameAndTrailerAroundTheRecordStream) {
    scratch_dir tmp;
    const auto expected = make_app(tmp / "app");
    const auto blob_path = tmp / "out" / "app.blob";
    // The blob gets a folder of its own, so the check of that folder's entries shows a temporary
    // file left behind.
    fs::create_directories(blob_path.parent_path());

    const auto r = run_tool({"pack", (tmp / "app").string(), "--entry", "lib/entry.so", "-o",
                             blob_path.string(), "--threads", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "") << "not a terminal: no progress lines";
    EXPECT_EQ(dir_entries(blob_path.parent_path()), std::vector<std::string>{"app.blob"});

    const std::string blob = read_file(blob_path);
    const std::size_t n = blob.size();
    // 3 bytes of header, 1 end byte and 8 of trailer make 12; 6 more are the smallest frame header
    // read below. The assertion keeps n - 12 and the fixed indices within the blob.
    ASSERT_GT(n, 12u + 6u);
    EXPECT_EQ(blob.substr(0, 3), header_bytes());
    EXPECT_EQ(blob[n - 9], '\0');
    // The trailer holds the number of bytes in front of it. In a blob of 100 bytes the frame takes
    // 3 to 90, the end byte is at 91, and the trailer at 92 holds 92.
    EXPECT_EQ(le64(blob, n - 8), n - 8);

    const std::string frame = blob.substr(3, n - 12);
    EXPECT_EQ(frame.substr(0, 4), std::string("\x28\xB5\x2F\xFD", 4));
    EXPECT_EQ(static_cast<unsigned char>(frame[4]), 0x04)
        << "the content checksum; no content size, no dictionary, not single-segment";
    // The fixture's stream has 2626817 bytes, more than 2^21 = 2097152 and less than 2^22 =
    // 4194304, hence 22.
    const int log = expected_window_log(stream_size(expected));
    EXPECT_EQ(log, 22) << "the fixture should need a window well above the minimum";
    // The window byte holds the exponent less 10 in its upper five bits and a fraction in the
    // lower three, here zero: (22 - 10) << 3 = 96.
    EXPECT_EQ(static_cast<unsigned char>(frame[5]), (log - 10) << 3);
    // The function measures the first frame. If a second frame or stray bytes followed it, its
    // size would be smaller than the space.
    EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size())
        << "exactly one frame fills the space between header and end byte";

    const std::string stream = decode_frame(tmp, frame);
    EXPECT_EQ(stream.size(), stream_size(expected));
    // Compared inside EXPECT_TRUE, so a failure does not print millions of bytes.
    EXPECT_TRUE(stream == record_stream(expected)) << "record stream differs";

    const auto listed = onefile::list(blob_path);
    // Must stop the test on a mismatch, because the loop below indexes both lists with one
    // counter.
    ASSERT_EQ(listed.size(), expected.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
        EXPECT_TRUE(listed[i].name == expected[i].first) << "record " << i;
        EXPECT_EQ(listed[i].size, expected[i].second.size()) << "record " << i;
    }
}

TEST(Pack, TheChecksumIsTheOneStockZstdChecksAndNoChecksumKeepsTheOldLayout) {
    // A stream past the raw-start threshold, so that the checksum covers the raw blocks at the
    // frame's start as well as the compressed ones.
    scratch_dir tmp;
    // Two files that come to 18025838 bytes as a stream; the length is checked again below, after
    // decoding.
    write_file(tmp / "app/e.dll", noise(200000, 4));
    write_file(tmp / "app/big.bin", noise(17u << 20, 5));
    const auto with = tmp / "with.blob", without = tmp / "without.blob";
    // Packs the same folder twice with arguments that differ in --no-checksum alone, so any other
    // difference between the two blobs comes from that switch.
    for (const auto& [out, extra] : {std::pair{with, std::vector<std::string>{}},
                                     std::pair{without, std::vector<std::string>{"--no-checksum"}}}) {
        std::vector<std::string> args{"pack", (tmp / "app").string(), "--entry", "e.dll", "-o",
                                      out.string(), "--level", "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto r = run_tool(args);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    const std::string a = read_file(with), b = read_file(without);
    const std::string frame_a = a.substr(3, a.size() - 12), frame_b = b.substr(3, b.size() - 12);
    // Bit 2 of the descriptor is the checksum flag; the other bits are zero in both frames.
    EXPECT_EQ(static_cast<unsigned char>(frame_a[4]), 0x04);
    EXPECT_EQ(static_cast<unsigned char>(frame_b[4]), 0x00);
    EXPECT_EQ(ZSTD_findFrameCompressedSize(frame_a.data(), frame_a.size()), frame_a.size());

    // The frame without checksum is the checksummed one less its flag and its last four bytes:
    // the blocks are the same, byte for byte.
    std::string expected = frame_a.substr(0, frame_a.size() - 4);
    expected[4] = 0x00;
    EXPECT_TRUE(frame_b == expected) << "the blocks differ";
    // The trailer has to follow the shorter blob; a length worked out as if the four checksum
    // bytes were there would be 4 too high.
    EXPECT_EQ(le64(b, b.size() - 8), b.size() - 8);

    // The stock zstd program checks the checksum: it accepts the frame as written and refuses
    // it with one bit of the checksum flipped.
    const std::string stream = decode_frame(tmp, frame_a);
    // Per file 2 * (name + 1) + 8 + data, and 2 for the end record: 200020 + 17825816 + 2 =
    // 18025838.
    EXPECT_EQ(stream.size(), 2 * (5 + 1) + 8 + 200000 + 2 * (7 + 1) + 8 + (17u << 20) + 2);
    // Needs the real program, since the library fallback of decode_frame would report the refusal
    // as a test failure.
    if (!std::string(ONEFILE_ZSTD_PROGRAM).empty()) {
        std::string flipped = frame_a;
        flipped.back() = static_cast<char>(flipped.back() ^ 0x80);
        write_file(tmp / "flipped.zst", flipped);
        const auto r = run({ONEFILE_ZSTD_PROGRAM, "-d", "-c", "-q"}, tmp / "flipped.zst");
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("checksum"), std::string::npos) << r.err;
    }
    // The note depends on the frame's own flag: list is given no switch for it.
    for (const auto& [blob, note] : {std::pair{with, "checksum: verified\n"}, std::pair{without, "checksum: none\n"}}) {
        const auto l = run_tool({"list", blob.string()});
        EXPECT_EQ(l.status, 0) << l.err;
        EXPECT_EQ(l.err, note);
    }
}

TEST(Pack, SameFolderGivesSameBytesWhateverTheThreadsOrEntrySpelling) {
    scratch_dir tmp;
    make_app(tmp / "app");
    // Entry paths with '/', with '\\', joined by '=' and with a leading "./", and thread counts of
    // 1, 4 and the default. None of this may show in the blob, or equal folders would not give
    // equal files.
    const std::vector<std::vector<std::string>> variants = {
        {"--entry", "lib/entry.so", "--threads", "1"},
        {"--entry", "lib\\entry.so", "--threads", "4"},
        {"--entry=lib/entry.so"},
        {"--entry", "./lib/entry.so"},   // as shell completion writes it
    };
    std::string first;
    for (std::size_t i = 0; i < variants.size(); ++i) {
        const auto out = tmp / ("blob" + std::to_string(i));
        std::vector<std::string> args{"pack", (tmp / "app").string(), "-o", out.string()};
        args.insert(args.end(), variants[i].begin(), variants[i].end());
        const auto r = run_tool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto bytes = read_file(out);
        // The first variant is the measure for the others.
        if (i == 0)
            first = bytes;
        else
            EXPECT_TRUE(bytes == first) << "variant " << i << " differs";
    }
}

TEST(Pack, WindowLogCoversTheStreamWithinTheLauncherLimit) {
    struct sample {
        const char* label;
        std::function<void(const fs::path&)> fill;
        int window_log;
    };
    // A stream with one file "e.dll" has 22 bytes besides the data (12 for the name, 8 for the
    // size, 2 for the end record). So one byte of data makes 23 and stays at 2^10, 4074 make
    // exactly 4096, and 4075 make 4097, the first length that needs 2^13.
    const std::vector<sample> samples = {
        {"tiny stream: the smallest window zstd allows",
         [](const fs::path& app) { write_file(app / "e.dll", "x"); }, 10},
        {"stream of exactly 2^12 bytes",
         [](const fs::path& app) {
             // 2 * (5 + 1) + 8 + size + 2 = 4096
             write_file(app / "e.dll", noise(4096 - 22, 3));
         },
         12},
        {"one byte more needs the next power of two",
         [](const fs::path& app) { write_file(app / "e.dll", noise(4096 - 21, 3)); }, 13},
        {"more than 128 MiB: capped at 2^27",
         [](const fs::path& app) {
             // Growing the empty file with resize_file gives 200 MiB of zeros without writing them
             // from the test. The stream would need 2^28, so the cap decides.
             write_file(app / "e.dll", "entry");
             write_file(app / "sparse.bin", "");
             fs::resize_file(app / "sparse.bin", 200u << 20);
         },
         frame_window_log_limit},
    };
    for (const auto& s : samples) {
        SCOPED_TRACE(s.label);
        scratch_dir tmp;
        s.fill(tmp / "app");
        const auto out = tmp / "blob";
        const auto r = run_tool({"pack", (tmp / "app").string(), "--entry", "e.dll", "-o",
                                 out.string(), "--level", "1"});
        ASSERT_EQ(r.status, 0) << r.err;
        const auto blob = read_file(out);
        ASSERT_GT(blob.size(), 9u);
        // Index 8 is the window byte: 3 bytes of blob header, then byte 5 of the frame. The
        // expected values are 0, 16, 24 and, at a log of 27, 136.
        EXPECT_EQ(static_cast<unsigned char>(blob[4 + 4]), (s.window_log - 10) << 3);
        // The launcher's decoder limit holds: the tool's own check decodes it with it.
        const auto l = run_tool({"list", out.string()});
        EXPECT_EQ(l.status, 0) << l.err;
    }
}

// setup gets a path that does not exist yet, which is how "missing folder" works by doing nothing.
// Arguments in extra replace the default entry, so a case that fills it must name its own --entry.
struct refusal {
    const char* label;
    std::function<void(const fs::path& app)> setup;
    std::vector<std::string> extra;   // after "pack APP -o OUT"; default "--entry e.dll"
    const char* message;
};

TEST(Pack, RefusesAndLeavesNoOutput) {
    // Builds a setup that first writes a valid entry and then adds what the case is about, so a
    // missing entry cannot be the reason for the refusal. Passing nullptr gives an empty function,
    // which is skipped. The inner lambda copies it, as it outlives this call.
    auto with_entry = [](std::function<void(const fs::path&)> more) {
        return [more](const fs::path& app) {
            write_file(app / "e.dll", "entry");
            if (more) more(app);
        };
    };
    // Five folders of 200 characters and a file of 19 reach 1024 units together, while each
    // component stays below the 255 that file systems allow, so the host can create the path.
    const std::string long_dir(200, 'd');
    // A leading "./" is accepted elsewhere, yet "./d/./x" is refused for the '.' inside it.
    // "../app/e.dll" would lead to the real entry and is refused all the same. The link "up"
    // points to the parent of the application folder, so following it would come back to the
    // folder itself. /proc/self/status reports size 0 but has content, which stands for a file
    // that grows between stat and read. Level 23 is one above zstd's maximum of 22.
    const std::vector<refusal> cases = {
        {"missing folder", [](const fs::path&) {}, {}, "cannot read the application folder"},
        {"folder is a file", [](const fs::path& app) { write_file(app, "x"); }, {}, "is not a folder"},
        {"entry missing", with_entry(nullptr), {"--entry", "other.dll"}, "is not a regular file in"},
        {"entry is a folder", with_entry([](const fs::path& a) { write_file(a / "d/x", "x"); }),
         {"--entry", "d"}, "is not a regular file in"},
        {"entry with ..", with_entry(nullptr), {"--entry", "../app/e.dll"}, "'..' component"},
        {"entry with . inside", with_entry([](const fs::path& a) { write_file(a / "d/x", "x"); }),
         {"--entry", "./d/./x"}, "'.' or '..' component"},
        {"entry of . alone", with_entry(nullptr), {"--entry", "./"}, "'.' or '..' component"},
        {"entry with an empty component", with_entry([](const fs::path& a) { write_file(a / "d/x", "x"); }),
         {"--entry", "d//x"}, "empty path component"},
        {"entry with a leading separator", with_entry(nullptr), {"--entry", "/e.dll"}, "empty path component"},
#ifndef _WIN32
        // Names, links and kinds of files that a Windows program cannot make (links: see
        // windows-links-test.sh; the name rules are the same code on both hosts).
        {"symbolic link", with_entry([](const fs::path& a) { fs::create_symlink("e.dll", a / "link"); }),
         {}, "link' is a symbolic link"},
        {"backslash in a name", with_entry([](const fs::path& a) { write_file(a / "a\\b", "x"); }),
         {}, "contains '\\'"},
        {"colon in a name", with_entry([](const fs::path& a) { write_file(a / "c:x", "x"); }),
         {}, "contains ':'"},
        {"question mark in a folder name", with_entry([](const fs::path& a) { write_file(a / "wh?/x", "x"); }),
         {}, "contains '?'"},
        {"control character", with_entry([](const fs::path& a) { write_file(a / "tab\there", "x"); }),
         {}, "control character"},
        {"name not UTF-8", with_entry([](const fs::path& a) { write_file(a / "bad\xff", "x"); }),
         {}, "not valid UTF-8"},
        {"overlong UTF-8", with_entry([](const fs::path& a) { write_file(a / "slash\xc0\xaf", "x"); }),
         {}, "not valid UTF-8"},
        {"trailing dot", with_entry([](const fs::path& a) { write_file(a / "name.", "x"); }),
         {}, "ends with a dot"},
        {"reserved device name", with_entry([](const fs::path& a) { write_file(a / "sub/Nul.txt", "x"); }),
         {}, "reserved device name"},
        {"names differing in case", with_entry([](const fs::path& a) {
             write_file(a / "Readme", "1");
             write_file(a / "README", "2");
         }),
         {}, "differ only in letter case"},
        {"file and folder of one name on Windows", with_entry([](const fs::path& a) {
             write_file(a / "data", "1");
             write_file(a / "DATA/x", "2");
         }),
         {}, "would have the same name"},
#endif
        {"name of 1024 units",
         with_entry([long_dir](const fs::path& a) {
             // 5 * 201 + 19 = 1024 units with the separators
             write_file(a / long_dir / long_dir / long_dir / long_dir / long_dir / std::string(19, 'f'), "x");
         }),
         {}, "more than 1023"},
#ifndef _WIN32
        {"fifo", with_entry([](const fs::path& a) { ::mkfifo((a / "pipe").c_str(), 0644); }),
         {}, "not a regular file or folder"},
        {"file changing size while read (size 0 on stat, content on read)",
         with_entry([](const fs::path& a) { fs::create_symlink("/proc/self/status", a / "status"); }),
         {"--entry", "e.dll", "--follow-links"}, "changed size while being read"},
        {"symbolic link loop with --follow-links",
         with_entry([](const fs::path& a) { fs::create_directory_symlink("..", a / "up"); }),
         {"--entry", "e.dll", "--follow-links"}, "leads back to a folder that contains it"},
        {"broken link with --follow-links",
         with_entry([](const fs::path& a) { fs::create_symlink("gone", a / "dangling"); }),
         {"--entry", "e.dll", "--follow-links"}, "cannot be followed"},
#endif
        {"level above the maximum", with_entry(nullptr), {"--entry", "e.dll", "--level", "23"},
         "is outside"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        scratch_dir tmp;
        const auto app = tmp / "app";
        c.setup(app);
        fs::create_directory(tmp / "out");
        const auto out = tmp / "out" / "x.blob";
        std::vector<std::string> args{"pack", app.string(), "-o", out.string()};
        // Added just for an empty extra, so the command line does not carry --entry twice.
        if (c.extra.empty()) args.insert(args.end(), {"--entry", "e.dll"});
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const auto r = run_tool(args);
        // A refusal of the input gives 1; a wrong command line gives 2, as the usage test at the
        // end checks.
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
        EXPECT_TRUE(dir_entries(tmp / "out").empty()) << "nothing left in the output folder";
    }
}

#ifndef _WIN32
// What each target's file system can hold: Windows folds case over all of Unicode and has its
// reserved names and characters; Linux holds nearly anything. A refusal names both paths of a
// collision. (A Windows host cannot make most of these names; the rules are the same code there.)
TEST(Pack, NameRulesPerTarget) {
    struct names_case {
        const char* label;
        std::vector<std::string> files;   // besides the entry e.dll
        const char* windows_refusal;      // null: packed
        const char* native_refusal;
    };
    // The pairs rule out simpler comparisons. Lower-casing keeps capital sigma and final sigma
    // apart, upper-casing keeps the Kelvin sign and "k" apart, so both collisions need real case
    // folding. Upper-casing would also join dotless i with "i", and a folding that expands sharp s
    // would join it with "ss"; those names must stay apart. The names are UTF-8 bytes as they lie
    // on disk.
    const std::vector<names_case> cases = {
        {"umlaut in two cases", {"\xc3\x84.txt", "\xc3\xa4.txt"}, "'\xc3\x84.txt' and '\xc3\xa4.txt' differ only in letter case",
         nullptr},
        {"Greek final sigma and capital sigma", {"\xce\xa3", "\xcf\x82"}, "differ only in letter case", nullptr},
        {"Kelvin sign and k", {"\xe2\x84\xaa", "k"}, "differ only in letter case", nullptr},
        {"Deseret letters outside the BMP", {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"}, "differ only in letter case",
         nullptr},
        {"ASCII case inside a folder", {"Dir/a", "dir/B", "DIR/b"}, "differ only in letter case", nullptr},
        {"folder and file under folding", {"\xc3\x84", "\xc3\xa4/x"}, "would have the same name", nullptr},
        {"two folders that differ only in case", {"Dir/a", "dir/b"},
         "the folders 'Dir' of 'Dir\\a' and 'dir' of 'dir\\b' differ only in letter case", nullptr},
        {"dotless i and i stay apart", {"\xc4\xb1", "i", "\xc3\x9f", "ss"}, nullptr, nullptr},
        {"reserved names", {"con"}, "reserved device name", nullptr},
        {"reserved name with extension", {"sub/LpT9.tar.gz"}, "reserved device name", nullptr},
        {"reserved name in a folder", {"aux/x"}, "reserved device name", nullptr},
        {"COM0 and CONSOLE are plain names", {"COM0", "CONSOLE", "nul_"}, nullptr, nullptr},
        {"trailing blank", {"name "}, "ends with a dot or a space", nullptr},
        {"trailing dot on a folder", {"dir./x"}, "ends with a dot or a space", nullptr},
        {"characters Windows refuses", {"a<b", "c>d", "e|f", "g\"h", "i*j"}, "which Windows does not allow", nullptr},
        {"control character", {"bell\x07"}, "control character", nullptr},
        {"backslash in a name", {"a\\b"}, "contains '\\'", "contains '\\'"},
        {"colon, refused by the launcher on both", {"a:b"}, "contains ':'", "contains ':'"},
    };
    for (const auto& c : cases) {
        for (const char* target : {"windows", "native"}) {
            SCOPED_TRACE(std::string(c.label) + " for " + target);
            // A new folder for each case and target, so the output check of one run cannot see
            // files of another.
            scratch_dir tmp;
            const auto app = tmp / "app";
            write_file(app / "e.dll", "entry");
            for (const auto& f : c.files) write_file(app / f, f);
            fs::create_directory(tmp / "out");
            const auto out = tmp / "out" / "x.blob";
            const auto r = run_tool({"pack", app.string(), "--entry", "e.dll", "-o", out.string(), "--target", target});
            const char* refusal = std::string(target) == "windows" ? c.windows_refusal : c.native_refusal;
            if (refusal == nullptr) {
                EXPECT_EQ(r.status, 0) << r.err;
                // The count with the entry shows that the odd names were packed, not silently
                // dropped, and that list accepts for this target what pack accepted.
                EXPECT_EQ(onefile::list(out, target).size(), c.files.size() + 1);
            } else {
                EXPECT_EQ(r.status, 1);
                EXPECT_NE(r.err.find(refusal), std::string::npos) << r.err;
                EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
                EXPECT_TRUE(dir_entries(tmp / "out").empty());
            }
        }
    }
}

#endif

TEST(Pack, KeepsAnOldOutputUntilTheNewOneIsComplete) {
    scratch_dir tmp;
    write_file(tmp / "app/e.dll", "entry");
    write_file(tmp / "old.blob", "old");
    const auto out = (tmp / "old.blob").string();

    // The entry does not exist, so this run fails; the old file must still be there with its
    // content.
    auto r = run_tool({"pack", (tmp / "app").string(), "--entry", "missing", "-o", out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(out), "old");

    r = run_tool({"pack", (tmp / "app").string(), "--entry", "e.dll", "-o", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(out).substr(0, 3), header_bytes());
    // The name of the old file now holds the new blob, and no temporary file lies beside it.
    EXPECT_EQ(dir_entries(tmp.path()), (std::vector<std::string>{"app", "old.blob"}));
#ifndef _WIN32
    // The mask 0044 takes the read bits of group and others; one of them is enough.
    struct stat st{};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_NE(st.st_mode & 0044, 0u) << "the blob is not left private like a temporary file";
#endif
}

TEST(Pack, OutputInsideTheApplicationFolderIsRefused) {
    scratch_dir tmp;
    write_file(tmp / "app/e.dll", "entry");
    // "app/sub" does not exist, so the path lies in the application folder only once ".." is
    // resolved; comparing the text as given would have to cope with that. Packing into the folder
    // could make the blob part of its own input.
    const auto r = run_tool({"pack", (tmp / "app").string(), "--entry", "e.dll", "-o",
                             (tmp / "app/sub/../x.blob").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("lies inside the application folder"), std::string::npos) << r.err;
    EXPECT_EQ(dir_entries(tmp / "app"), std::vector<std::string>{"e.dll"});
}

TEST(Pack, EmptyFoldersAreReportedOnceAndSkipped) {
    scratch_dir tmp;
    const auto app = tmp / "app";
    write_file(app / "e.dll", "entry");
    // "a_empty" holds nothing but another empty folder and so counts as empty itself.
    fs::create_directories(app / "a_empty/inner");
    fs::create_directories(app / "b_empty");
    write_file(app / "full/f", "f");
    const auto out = tmp / "blob";
    const auto r = run_tool({"pack", app.string(), "--entry", "e.dll", "-o", out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // Compared as a whole: one line for three empty folders, with the topmost one of the first
    // branch named and " ..." for the rest.
    EXPECT_EQ(r.err, "warning: empty folders are not carried: " + (app / "a_empty").string() + " ...\n");
    const auto listed = onefile::list(out);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_TRUE(listed[1].name == u"full\\f");
}

#ifndef _WIN32
TEST(Pack, FollowLinksCarriesWhatTheLinkPointsTo) {
    scratch_dir tmp;
    const auto app = tmp / "app";
    write_file(app / "e.dll", "entry");
    write_file(tmp / "outside/data.txt", "linked content");
    // Both targets lie outside the application folder, one reached through a folder link and one
    // through a file link. Without --follow-links a link is refused.
    fs::create_directory_symlink(tmp / "outside", app / "dir");
    fs::create_symlink(tmp / "outside/data.txt", app / "file");
    const auto out = tmp / "blob";
    const auto r = run_tool({"pack", app.string(), "--entry", "e.dll", "-o", out.string(),
                             "--follow-links"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto stream = decode_frame(tmp, read_file(out).substr(3, fs::file_size(out) - 12));
    // The records bear the names of the links, not those of the targets, and the content is
    // carried twice because two paths lead to it.
    EXPECT_TRUE(stream == record_stream({{u"e.dll", "entry"},
                                         {u"dir\\data.txt", "linked content"},
                                         {u"file", "linked content"}}));
}

// A native payload remembers which files were programs (any x bit); a Windows payload of the
// same folder keeps the layout without attributes, and list shows the mark.
TEST(Pack, NativePayloadsSayWhichFilesArePrograms) {
    scratch_dir tmp;
    const auto app = tmp / "app";
    const records files = {{u"app.so", "entry"}, {u"bin\\helper", "#!/bin/sh\n"}, {u"data.txt", "data"},
                           {u"group-only", "g"}};
    write_file(app / "app.so", "entry");
    write_file(app / "bin/helper", "#!/bin/sh\n");
    write_file(app / "data.txt", "data");
    write_file(app / "group-only", "g");
    // chmod sets the modes exactly, whatever the umask. 0700 has x for the owner and 0610 for the
    // group alone, so testing the owner's bit would miss the last file. The entry has no x bit and
    // gets no mark for being the entry.
    ASSERT_EQ(::chmod((app / "app.so").c_str(), 0644), 0);
    ASSERT_EQ(::chmod((app / "bin/helper").c_str(), 0700), 0);
    ASSERT_EQ(::chmod((app / "data.txt").c_str(), 0666), 0);
    ASSERT_EQ(::chmod((app / "group-only").c_str(), 0610), 0);

    for (const char* target : {"native", "windows"}) {
        SCOPED_TRACE(target);
        const auto out = tmp / (std::string(target) + ".blob");
        const auto r = run_tool({"pack", app.string(), "--entry", "app.so", "-o", out.string(), "--target", target});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string blob = read_file(out);
        const std::string stream = decode_frame(tmp, blob.substr(3, blob.size() - 12));
        const bool native = std::string(target) == "native";
        // The kind byte tells the two stream layouts apart, so it has to change together with the
        // attributes.
        EXPECT_EQ(blob[2], native ? 'M' : 'Y');
        // The marks 0, 1, 0, 1 follow the record order: app.so, bin\helper, data.txt, group-only.
        EXPECT_TRUE(stream == (native ? modes_record_stream(files, {0, 1, 0, 1}) : record_stream(files)))
            << "record stream differs";
        const auto listed = run_tool({"list", out.string(), "--target", target});
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_EQ(listed.out, native ? "5\tapp.so\n10\tbin\\helper\t(program)\n4\tdata.txt\n1\tgroup-only\t(program)\n"
                                     : "5\tapp.so\n10\tbin\\helper\n4\tdata.txt\n1\tgroup-only\n");
    }
}

#else
// A Windows host has no modes: for a native payload the packer marks what its content shows as
// a program (an ELF image, a script with "#!"), as a Linux build leaves such files executable,
// and the program of --exec whatever it holds. Windows payloads stay without attributes.
TEST(Pack, NativePayloadsFromWindowsMarkWhatLooksLikeAProgram) {
    scratch_dir tmp;
    const auto app = tmp / "app";
    // The literal is split after \x7f because 'E' is a hex digit and would be read as part of the
    // escape. 7 + 57 = 64 bytes, the size of a 64-bit ELF header.
    const std::string elf = std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(57, '\0');
    // "short" holds a lone '#', half of the script mark, so it checks that a file shorter than the
    // mark is neither misread nor marked.
    const records files = {{u"app.so", elf}, {u"bin\\helper", "#!/bin/sh\n"}, {u"data.txt", "data"},
                           {u"short", "#"}, {u"tool.bin", "plain bytes"}};
    for (const auto& [name, data] : files) {
        // Narrowing unit by unit works because these names are plain ASCII.
        std::string disk(name.begin(), name.end());
        std::replace(disk.begin(), disk.end(), '\\', '/');
        write_file(app / disk, data);
    }
    const auto out = tmp / "native.blob";
    auto r = run_tool({"pack", app.string(), "--entry", "app.so", "-o", out.string(), "--target", "native"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string blob = read_file(out);
    EXPECT_EQ(blob[2], 'M');
    EXPECT_TRUE(decode_frame(tmp, blob.substr(3, blob.size() - 12)) == modes_record_stream(files, {1, 1, 0, 0, 0}))
        << "record stream differs";

    // The program of --exec is one whatever its content; the others keep what they show.
    r = run_tool({"pack", app.string(), "--exec", "tool.bin", "-o", out.string(), "--target", "native"});
    ASSERT_EQ(r.status, 0) << r.err;
    // With --exec the program becomes the first record, and app.so moves to its sorted place but
    // keeps the mark its content earns. tool.bin, unmarked in the first blob, is marked now.
    const auto listed = run_tool({"list", out.string(), "--target", "native"});
    EXPECT_EQ(listed.out, "11\ttool.bin\t(program)\n64\tapp.so\t(program)\n10\tbin\\helper\t(program)\n"
                          "4\tdata.txt\n1\tshort\n");

    r = run_tool({"pack", app.string(), "--entry", "app.so", "-o", out.string(), "--target", "windows"});
    ASSERT_EQ(r.status, 0) << r.err;
    blob = read_file(out);
    EXPECT_EQ(blob[2], 'Y');
    EXPECT_TRUE(decode_frame(tmp, blob.substr(3, blob.size() - 12)) == record_stream(files));
}
#endif

TEST(Command, UsageAndExitStatuses) {
    struct call {
        std::vector<std::string> args;
        int status;
        bool usage_on_stdout;   // else on stderr
    };
    // These errors are found in the arguments alone: "dir" need not exist, and a missing folder
    // would give status 1 instead. "--level high" is no number and gives 2, whereas the level 23
    // of the refusal table is a number out of range and gives 1.
    const std::vector<call> calls = {
        {{}, 2, false},
        {{"--help"}, 0, true},
        {{"frobnicate"}, 2, false},
        {{"pack", "--help"}, 0, true},
        {{"pack", "dir", "--entry", "e", "-o", "x", "--bogus"}, 2, false},
        {{"pack", "dir", "--entry", "e"}, 2, false},
        {{"pack", "dir", "--entry", "e", "-o", "x", "--level", "high"}, 2, false},
        {{"pack", "dir", "--entry"}, 2, false},
        {{"list", "--help"}, 0, true},
        {{"list"}, 2, false},
        {{"list", "a", "b"}, 2, false},
        {{"list", "--bogus"}, 2, false},
    };
    for (const auto& c : calls) {
        std::string joined;
        // Puts the arguments into the trace, which tells the cases apart since they have no label.
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        const auto r = run_tool(c.args);
        EXPECT_EQ(r.status, c.status);
        // Help that was asked for goes to standard output with status 0; usage shown because of a
        // mistake goes to standard error, where it cannot be taken for a result.
        const auto& usage_stream = c.usage_on_stdout ? r.out : r.err;
        EXPECT_NE(usage_stream.find("usage: onefile"), std::string::npos) << r.out << r.err;
    }
}

}  // namespace
}  // namespace tool_test

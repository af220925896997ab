// onefile list: the listing of good blobs, one clear refusal per kind of damage, and no crash
// or hang on mangled input.

#include <gtest/gtest.h>

#include <random>

#include "tool_support.h"
#include "tools/onefile.h"

namespace tool_test {
namespace {

using records = std::vector<std::pair<std::u16string, std::string>>;

// In the stream, record 1 takes 25 bytes: 2 * (5 + 1) for the name and its terminator, 8 for the
// size, 5 of data. Record 2 starts at offset 25 and its data at 55, after 22 bytes of name and 8
// of size. The tests below rely on these sizes and on this order.
const records sample = {
    {u"e.dll", "entry"},
    {u"d\\\u00fcber.txt", noise(300000, 7)},   // several zstd blocks
    {u"empty", ""},
};

// The blob is put together by record_stream, zstd_frame and make_blob, so the listing is checked
// without the packer taking part.
TEST(List, PrintsSizeTabNamePerRecordInStreamOrder) {
    scratch_dir tmp;
    write_file(tmp / "good.blob", make_blob(zstd_frame(record_stream(sample))));
    const auto r = run_tool({"list", (tmp / "good.blob").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    // The sizes count the unpacked data, the names keep the backslash of the record, and an empty
    // file still gets its line.
    EXPECT_EQ(r.out, "5\te.dll\n300000\td\\\u00fcber.txt\n0\tempty\n");
    // The checksum note goes to standard error, so standard output holds the listing alone and can
    // be compared as a whole.
    EXPECT_EQ(r.err, "checksum: none\n");

    // With the frame's content checksum the listing is the same; the note on standard error says
    // that the checksum was checked.
    write_file(tmp / "checked.blob", make_blob(zstd_frame(record_stream(sample), 0, true)));
    const auto checked = run_tool({"list", (tmp / "checked.blob").string()});
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_EQ(checked.out, r.out);
    EXPECT_EQ(checked.err, "checksum: verified\n");

    // A stream with nothing but the two-byte end record is valid and lists as empty with status 0.
    // That differs from a stream whose end record is missing, which the damage table below expects
    // to be refused.
    write_file(tmp / "none.blob", make_blob(zstd_frame(record_stream({}))));
    const auto none = run_tool({"list", (tmp / "none.blob").string()});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "");
}

// Damage inside the frame is wrapped again by make_blob, so header, end byte and length trailer
// are right and the refusal has to come from the decoder or the record parser, not from the layout
// check in front of them.
TEST(List, RefusesDamagedBlobsWithOneLineNamingTheFile) {
    const std::string frame = zstd_frame(record_stream(sample));
    const std::string good = make_blob(frame);
    // A skippable frame of 12 bytes: the magic number 0x184D2A50 in little-endian order, a
    // four-byte length of 4 (the low half of the 64-bit value), then four bytes of content. Stock
    // zstd decoders step over such a frame; here it must be refused.
    const std::string skippable = std::string("\x50\x2A\x4D\x18", 4) + u64_bytes(4).substr(0, 4) + "skip";
    // Takes the string by value, so the good blob stays as it is for the next case. at() throws on
    // an index past the end instead of writing there.
    auto with_byte = [](std::string s, std::size_t at, char value) {
        s.at(at) = value;
        return s;
    };
    // The frame header takes six bytes (four of magic, the descriptor, the window byte), so index
    // 6 is the first byte of the first block header. Bits 1 and 2 of it are the block type;
    // setting both gives type 3.
    std::string corrupt_block = frame;
    corrupt_block[6] = static_cast<char>(corrupt_block[6] | 0x06);   // reserved block type
    // The cut falls into the data of record 2, which starts at offset 55: 945 of its 300000 bytes
    // are left. Hence the refusal that names record 2.
    const std::string cut_stream = record_stream(sample).substr(0, 1000);
    // The same frame with a content checksum; one bit flipped in the checksum itself, and one in
    // the middle of the incompressible record, which the blocks alone do not reveal.
    std::string bad_checksum = zstd_frame(record_stream(sample), 0, true);
    // The last four bytes of a checksummed frame are the checksum, so this flip leaves the blocks
    // intact.
    bad_checksum.back() = static_cast<char>(bad_checksum.back() ^ 0x01);
    // A fixed seed gives the same bytes in every run. They must not compress, or the search below
    // would not find them in the frame as they are.
    std::mt19937 random_bytes(11);
    std::string incompressible(200000, '\0');
    for (char& c : incompressible) c = static_cast<char>(random_bytes());
    std::string bad_content = zstd_frame(record_stream({{u"e.dll", incompressible}}), 0, true);
    // Finds 16 bytes from the middle of the data, which stand unchanged in a raw block. They start
    // at stream offset 100020 (12 for the name, 8 for the size, 100000 of data), ahead of the 128
    // KiB mark where the first block must end at the latest. Without the assertion, a failed
    // search would make npos the index of the write below.
    const std::size_t in_raw = bad_content.find(incompressible.substr(100000, 16));
    ASSERT_NE(in_raw, std::string::npos) << "random bytes are stored in a raw block";
    bad_content[in_raw] = static_cast<char>(bad_content[in_raw] ^ 0x01);

    struct damage {
        const char* label;
        std::string bytes;
        // A part of the expected line, not the whole of it; the loop searches for it in standard
        // error.
        const char* message;
    };
    // The table goes from the outside in. "too short for a frame" has 3 + 1 + 8 = 12 bytes and a
    // right trailer (12 - 8 = 4), so the missing frame is all that is wrong. "garbage!" is eight
    // bytes long and is itself read as the trailer. In "trailer off by one" the right value would
    // be the size less 8. A window log of 28 means 2^28 bytes, the 256 MiB of the message.
    const std::vector<damage> cases = {
        {"empty file", "", "not an onefile payload: bad header"},
        {"magic only", header_bytes().substr(0, 2), "not an onefile payload: bad header"},
        {"bad magic", with_byte(good, 1, 'X'), "not an onefile payload: bad header"},
        {"bad kind", with_byte(good, 2, 'Z'), "not an onefile payload: bad header"},
        {"too short for a frame", header_bytes() + std::string(1, '\0') + u64_bytes(4), "truncated"},
        {"truncated", good.substr(0, good.size() - 100), "bad length trailer"},
        {"trailer off by one", good.substr(0, good.size() - 8) + u64_bytes(good.size() - 7),
         "bad length trailer"},
        {"garbage appended", good + "garbage!", "bad length trailer"},
        {"end byte not zero", with_byte(good, good.size() - 9, 1), "bad end byte"},
        {"frame cut short, trailer fixed", make_blob(frame.substr(0, frame.size() / 2)), "truncated"},
        {"corrupt block", make_blob(corrupt_block), "does not decode"},
        {"checksum flipped", make_blob(bad_checksum), "checksum"},
        {"raw block flipped under a checksum", make_blob(bad_content), "checksum"},
        {"not a zstd frame", make_blob("plain text, no frame"), "no zstd frame"},
        {"skippable frame first", make_blob(skippable + frame), "skippable frame"},
        {"second frame", make_blob(frame + frame), "follow the zstd frame"},
        {"window above 128 MiB", make_blob(zstd_frame(record_stream(sample), 28)), "256 MiB"},
        {"no end record", make_blob(zstd_frame(record_stream(sample, false))), "before its end record"},
        {"stream stops inside a record", make_blob(zstd_frame(cut_stream)), "inside record 2"},
        {"data after the end record", make_blob(zstd_frame(record_stream(sample) + "xy")),
         "after the end record"},
        {"name of 1024 units",
         make_blob(zstd_frame(record_stream({{std::u16string(1024, u'a'), ""}}))), "longer than 1023"},
        {"name climbing out", make_blob(zstd_frame(record_stream({{u"..\\evil.dll", "x"}}))),
         "'.' or '..'"},
        {"absolute name", make_blob(zstd_frame(record_stream({{u"\\evil.dll", "x"}}))),
         "empty path component"},
        {"drive in name", make_blob(zstd_frame(record_stream({{u"C:\\evil.dll", "x"}}))),
         "contains ':'"},
        {"lone surrogate", make_blob(zstd_frame(record_stream({{u"a\xD800", "x"}}))),
         "lone surrogate"},
    };
    scratch_dir tmp;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto path = tmp / "damaged.blob";
        write_file(path, c.bytes);
        const auto r = run_tool({"list", path.string()});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(path.string()), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // Called directly, the library reports the same damage as an onefile::error; the tool
        // turns it into the line and the status checked above.
        EXPECT_THROW(onefile::list(path), onefile::error);
    }
}

TEST(List, MangledBlobsEndInAnErrorOrAListingNeverACrash) {
    // Small blob, many mutations; the trailer is kept right in half of them, so the damage
    // reaches the decoder and the record parser instead of stopping at the layout check.
    const std::string good = make_blob(zstd_frame(record_stream({
        {u"e.dll", "entry"}, {u"a\\b", noise(3000, 9)}, {u"c", "xyz"}})));
    scratch_dir tmp;
    const auto path = tmp / "m.blob";
    // The fixed seed makes a failure repeatable with the same build. Another compiler may take the
    // two draws in the insert call in the other order and so produce other blobs.
    std::mt19937 rng(12345);
    int refused = 0;
    for (int i = 0; i < 1500; ++i) {
        std::string b = good;
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            // Half of the draws overwrite a byte, a quarter cut the blob, a quarter insert a byte.
            // The offsets aim between header and end byte: in a blob of 100 bytes they run from 3
            // to 90, while the end byte is at 91 and the trailer starts at 92.
            switch (rng() % 4) {
                case 0:
                case 1:
                    b[3 + rng() % (b.size() - 12)] = static_cast<char>(rng());
                    break;
                case 2:
                    b.resize(rng() % b.size());
                    break;
                default:
                    b.insert(3 + rng() % (b.size() > 12 ? b.size() - 12 : 1), 1, static_cast<char>(rng()));
            }
            if (b.size() < 12) break;
        }
        // Takes what lies between the first three and the last nine bytes as the frame and gives
        // it a new header, end byte and trailer. The size test keeps the subtraction from wrapping
        // round. After a cut, the nine bytes dropped are frame bytes, so the frame gets shorter
        // still.
        if (i % 2 == 0 && b.size() > 12) b = make_blob(b.substr(3, b.size() - 12));
        write_file(path, b);
        // A normal return is fine as well, since a changed byte can still decode. Another type of
        // exception is not caught here and fails the test.
        try {
            onefile::list(path);
        } catch (const onefile::error&) {
            ++refused;
        }
    }
    // Shows that the edits do damage: if most of the 1500 blobs still listed, the loop would prove
    // little about the error paths.
    EXPECT_GT(refused, 1000);
}

// A native payload's attributes: an unknown bit is damage, and a Windows launcher could not
// give the marks a meaning, so listing it for Windows is refused (as building would be).
TEST(List, NativeAttributesAreCheckedAndRefusedForWindows) {
    scratch_dir tmp;
    const records rs = {{u"e.so", "entry"}, {u"tool", "x"}};
    struct attributes_case {
        const char* label;
        std::vector<unsigned char> attributes;
        const char* target;
        const char* refusal;   // null: listed
    };
    // One attribute byte per record, in stream order. Bit 0 marks a program; 3 sets the unknown
    // bit 1 as well, and 0x80 is the 128 of the message. The last case has the same bytes as the
    // first, so the target alone decides its refusal.
    const std::vector<attributes_case> cases = {
        {"a program", {0, 1}, "native", nullptr},
        {"an unknown bit", {0, 3}, "native", "record 2 has attributes 3 that no launcher knows"},
        {"a high bit on the entry", {0x80, 0}, "native", "record 1 has attributes 128"},
        {"for Windows", {0, 1}, "windows", "a payload for the native target"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto path = tmp / "modes.blob";
        // 'M' is the kind byte of a payload with attributes; the record stream has to be of the
        // matching form.
        write_file(path, make_blob(zstd_frame(modes_record_stream(rs, c.attributes)), 'M'));
        const auto r = run_tool({"list", path.string(), "--target", c.target});
        // The null case must leave the loop body here, because the search below needs a real
        // string.
        if (c.refusal == nullptr) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "5\te.so\n1\ttool\t(program)\n");
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

// Names that each pass alone but cannot be unpacked together, and names that only one target's
// file system refuses: list refuses them per target with one line naming the records, as the
// launcher refuses them at run time.
TEST(List, NamesThatCannotBeUnpackedTogetherAreRefusedPerTarget) {
    // One name at the limit and one just above it. In ASCII the 255 units are also 255 bytes, so
    // the first fits both targets.
    const std::u16string units_255(255, u'n'), units_256(256, u'n');
    std::u16string astral_128;   // 128 code points beyond the BMP: 256 UTF-16 units, 512 bytes
    for (int i = 0; i < 128; ++i) astral_128 += u"\U0001F600";
    std::u16string umlauts_200;   // 200 units, 400 bytes of UTF-8
    for (int i = 0; i < 200; ++i) umlauts_200 += u"\u00e4";
    struct names_case {
        const char* label;
        std::vector<std::u16string> names;   // after the entry e.dll
        const char* windows_refusal;         // null: listed
        const char* native_refusal;
    };
    // Record numbers count the entry as 1, so the first name of a case is record 2. Collisions by
    // letter case concern Windows alone, while a file and a folder of exactly one name collide on
    // both targets. The length limits differ in their unit: 200 umlauts are 200 units for Windows
    // but 400 bytes for Linux, so just the native target refuses them.
    const std::vector<names_case> cases = {
        {"file, then a folder of its name", {u"a", u"a\\b"},
         "records 2 and 3 cannot both be unpacked: the file 'a' and the folder 'a' of 'a\\b' would have the same name",
         "records 2 and 3 cannot both be unpacked: the file 'a' and the folder 'a' of 'a\\b' would have the same name"},
        {"folder, then a file of its name", {u"x\\a\\b", u"x\\a"},
         "the file 'x\\a' and the folder 'x\\a' of 'x\\a\\b' would have the same name",
         "the file 'x\\a' and the folder 'x\\a' of 'x\\a\\b' would have the same name"},
        {"the entry as a folder", {u"e.dll\\x"}, "records 1 and 2", "records 1 and 2"},
        {"file and folder in two cases", {u"Data", u"data\\x"}, "the file 'Data' and the folder 'data'", nullptr},
        {"file names in two cases", {u"Readme", u"README"},
         "records 2 and 3 cannot both be unpacked: 'Readme' and 'README' differ only in letter case", nullptr},
        {"folders in two cases", {u"Dir\\a", u"dir\\b"},
         "the folders 'Dir' of 'Dir\\a' and 'dir' of 'dir\\b' differ only in letter case", nullptr},
        {"a deeper folder in two cases", {u"d\\Sub\\a", u"d\\x", u"d\\sub\\b"},
         "records 2 and 4 cannot both be unpacked: the folders 'd\\Sub'", nullptr},
        {"folding beyond ASCII", {u"\u00c4.txt", u"\u00e4.txt"}, "differ only in letter case", nullptr},
        {"folding beyond the BMP", {u"\U00010400", u"\U00010428"}, "differ only in letter case", nullptr},
        {"the same file twice: the later data wins", {u"same", u"other", u"same"}, nullptr, nullptr},
        {"many files in one folder", {u"Dir\\a", u"Dir\\b", u"Dir\\c\\d", u"Dir\\c\\e"}, nullptr, nullptr},
        {"dotless i and i stay apart", {u"\u0131", u"i"}, nullptr, nullptr},
        {"device name", {u"sub\\aux.tar.gz"}, "reserved device name", nullptr},
        {"device name with a blank", {u"NUL .txt"}, "reserved device name", nullptr},
        {"trailing dot", {u"dir.\\x"}, "ends with a dot or a space", nullptr},
        {"trailing blank", {u"name "}, "ends with a dot or a space", nullptr},
        {"character Windows refuses", {u"a|b"}, "which Windows does not allow", nullptr},
        {"control character", {u"bell\a"}, "control character", nullptr},
        {"255 units", {units_255}, nullptr, nullptr},
        {"256 units", {units_256}, "256 UTF-16 units long, more than Windows holds in a file name (255)",
         "256 bytes long, more than Linux holds"},
        {"256 units beyond the BMP", {u"d\\" + astral_128}, "256 UTF-16 units long", "512 bytes long"},
        {"200 units of 400 bytes", {umlauts_200}, nullptr, "400 bytes long"},
    };
    scratch_dir tmp;
    const auto path = tmp / "names.blob";
    for (const auto& c : cases) {
        records rs = {{u"e.dll", "entry"}};
        for (const auto& name : c.names) rs.emplace_back(name, "x");
        write_file(path, make_blob(zstd_frame(record_stream(rs))));
        // This blob has no attributes, so the same file can be listed for either target, unlike
        // one of kind 'M'.
        for (const char* target : {"windows", "native"}) {
            SCOPED_TRACE(std::string(c.label) + " for " + target);
            const char* refusal = std::string(target) == "windows" ? c.windows_refusal : c.native_refusal;
            const auto r = run_tool({"list", path.string(), "--target", target});
            if (refusal == nullptr) {
                EXPECT_EQ(r.status, 0) << r.err;
                // One line per record, repeated names included: the case with "same" twice must
                // print four lines, entry and all.
                EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), static_cast<long>(rs.size()));
                continue;
            }
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find(refusal), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(path.string()), std::string::npos) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
    }
}

// A blob made elsewhere is checked as list checks it: names that would leave the unpack
// directory, name a drive or a stream, use '/' or need a folder where a file is are refused
// before anything is built.
TEST(List, BuildRefusesABlobWhoseNamesListRefuses) {
    // The last name makes a folder of the entry "app.so" itself, so it is refused for a collision
    // and not for its spelling.
    const std::u16string names[] = {u"C:\\x", u"..\\x", u"\\x", u"a:b", u"a/../../x", u"app.so\\x"};
    scratch_dir tmp;
    for (const auto& name : names) {
        SCOPED_TRACE(fs::path(name).string());
        const auto blob = tmp / "made-elsewhere.blob";
        const auto out = tmp / "app";
        write_file(blob, make_blob(zstd_frame(record_stream({{u"app.so", "entry"}, {name, "x"}}))));
        // First shows that list refuses the blob, so that the refusal by build below is known to
        // agree with it.
        EXPECT_EQ(run_tool({"list", blob.string()}).status, 1);
        const auto r = run_tool({"build", "--blob", blob.string(), "-o", out.string(), "--target", "native"});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(blob.string()), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // The scratch folder is shared by all the names, so an output left by an earlier one would
        // show here too.
        EXPECT_FALSE(fs::exists(out));
    }
}

}  // namespace
}  // namespace tool_test

// The image writers and the reader of tools/image. Products are written from prebuilt launchers
// in miniature (fixture.c with its .onecfg section, built by CMakeLists.txt for Windows and
// Linux) and checked three ways: by the tool's own reader, by programs that know the formats
// independently (Debian's pefile through check_pe.py, readelf, osslsigncode, windres for the
// resources), and by running them: a product prints the checksums of the configuration block
// and of the payload as it finds them at run time (the Windows ones under Wine).
#include <gtest/gtest.h>

#include <sstream>

#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "resources/pe_reader.h"
#include "tools/image/elf_writer.h"
#include "tools/image/pe_writer.h"
#include "tools/image/reader.h"
#include "tools/image/resources.h"
#include "tools/onefile.h"
#include "tools/tool_support.h"

namespace {

namespace fs = std::filesystem;
using namespace onefile::image;
using tool_test::scratch_dir;

// The same number as CONFIG_SIZE in fixture.c. The fixture hashes the whole section, so
// expected_output() pads its block to this length, and the tests probe the writers' limit at
// exactly this size and one byte more.
constexpr std::size_t config_size = 65536;   // the fixture's .onecfg

std::string pe_fixture(const char* name) { return std::string(IMAGE_FIXTURES) + "/" + name + ".exe"; }
std::string contents(const std::string& path) { return tool_test::read_file(path); }
// An empty path counts as absent before the file system is asked. Callers decide what absence
// means: windres leads to a skip, while Python, readelf and the signing tools are asserted.
bool have(const char* program) { return program[0] != '\0' && fs::exists(program); }

// Lowest byte first, the order in which block_u64() of fixture.c puts the number together again.
// 0x1234 becomes 34 12 and six zero bytes.
std::string le64(std::uint64_t value) {
    std::string out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
    return out;
}

// `digits` is a least width filled with zeros, not a limit: hex(0x1f, 4) gives "001f" and
// hex(0x1f) gives "1f". A 64-bit value needs at most 16 digits, so the buffer has room for the
// widths used here.
std::string hex(std::uint64_t value, int digits = 0) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%0*llx", digits, static_cast<unsigned long long>(value));
    return buffer;
}

// Rounds up to the next multiple and leaves a multiple as it is: align(300001, 512) is 300032, and
// so is align(300032, 512). It divides instead of masking, so `to` need not be a power of two, but
// it must not be zero.
std::uint64_t align(std::uint64_t value, std::uint64_t to) { return (value + to - 1) / to * to; }

// The tests' configuration block, as fixture.c reads it: "IMGTEST1", the payload's file
// offset and size, then bytes of noise.
std::string test_config(const payload_location& where, std::size_t noise = 3000) {
    // The three fixed fields take 24 bytes, with the offset at byte 8 and the size at byte 16,
    // where fixture.c reads them. With the default noise the block is 3024 bytes long, well short
    // of the section, so the padding that the writer adds is tested as well.
    return "IMGTEST1" + le64(where.file_offset) + le64(where.size) + tool_test::noise(noise, 7);
}

// Must stay in step with fnv1a() in fixture.c, down to the 16 padded digits. The loop variable is
// unsigned on purpose: a signed char of 0x80 or more would be sign-extended to 64 bits before the
// exclusive or and give another hash.
std::string fnv1a(std::string_view bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes) hash = (hash ^ c) * 0x100000001b3ull;
    return hex(hash, 16);
}

// What the fixture prints when it runs as this product.
std::string expected_output(const std::string& config, const std::string& payload, const payload_location& where,
                            bool windows) {
    // The fixture hashes all 65536 bytes of its section, not just the part that was filled in, so
    // the expected hash needs the zeros behind the configuration too.
    std::string block = config;
    block.resize(config_size, '\0');
    std::string out = "config " + fnv1a(block) + "\npayload " + fnv1a(payload) + " " + std::to_string(payload.size()) + "\n";
    // Only the Windows branch of the fixture prints this line. It uses a plain %lx, hence hex()
    // without a width.
    if (windows) out += "payload-rva " + hex(where.rva) + "\n";
    return out;
}

// The Windows C runtime turns each newline on standard output into CR LF, whereas the expected
// text has bare newlines.
std::string without_cr(std::string text) {
    std::erase(text, '\r');
    return text;
}

// The defaults are chosen to be awkward: a character outside the Basic Multilingual Plane, others
// outside ASCII, and 65535, the largest number a 16-bit version part can hold. The product name is
// a parameter because the string length test varies it alone.
version_texts test_texts(std::u16string product = u"Image Test \U0001F600") {
    version_texts t;
    t.numbers = {1, 2, 3, 65535};
    t.company = u"Orbalt \u00a9 \u4e2d\u6587";
    t.product = std::move(product);
    t.version = u"1.2.3.65535";
    t.original_filename = u"product.exe";
    return t;
}

// Gives the icon, the icon group, the version and the manifest, in the order that
// group_icon_and_list pins down. The tests call it both for the writer's input and for what they
// expect to read back, so it has to return the same list each time.
std::vector<resource> test_resources(const version_texts& texts = test_texts()) {
    return product_resource_list({contents(IMAGE_ICON), contents(IMAGE_MANIFEST), texts, {}});
}

// The one-line message of the onefile::error that `body` throws, or "(no error)".
std::string failure_of(const std::function<void()>& body) {
    // Only onefile::error is caught. Any other exception leaves this function and fails the test,
    // so an accidental std::out_of_range from a damaged file cannot pass for a proper refusal.
    try {
        body();
    } catch (const onefile::error& e) {
        return e.what();
    }
    // Tests compare with this exact text to say that something must succeed, so it must not equal
    // a real error message.
    return "(no error)";
}

std::string json_text(std::u16string_view text) {
    std::string out = "\"";
    for (char16_t unit : text) {
        if (unit >= 0x20 && unit < 0x7f && unit != '"' && unit != '\\') out.push_back(static_cast<char>(unit));
        else out += "\\u" + hex(unit, 4);
    }
    return out + "\"";
}
// Widens byte by byte, which is correct for ASCII only; a UTF-8 sequence would come out as several
// unrelated characters. It is used for file paths.
std::string json_text(const std::string& ascii) { return json_text(std::u16string(ascii.begin(), ascii.end())); }

void write_executable(const fs::path& path, const std::string& bytes) {
    tool_test::write_file(path, bytes);
    // Adds the owner's rights to those the file already has, since a freshly written file usually
    // lacks the execute bit and could not be started.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
}

// ---- the resources -----------------------------------------------------------------------------

// A text's block in the version resource: wValueLength counts its UTF-16 units with the NUL,
// wLength ends with the value, and characters beyond the Basic Multilingual Plane are pairs.
TEST(resources, version_strings_count_utf16_units) {
    // The unit counts are written out by hand, so the expected length does not come from the same
    // string class that the code under test uses. The last case has two letters and two surrogate
    // pairs, 1 + 2 + 1 + 2 = 6 units, although it shows only four characters.
    const struct {
        std::u16string product;
        std::size_t units;
    } cases[] = {
        {u"Plain", 5},
        {u"Prod \u4e2d\u6587 \u00a9", 9},
        {u"\U0001F600", 2},
        {u"a\U0001F600b\U0001F680", 6},
    };
    for (const auto& c : cases) {
        // Keeps just the low byte of each unit. That garbles the text but is enough to tell the
        // cases apart in a failure message.
        SCOPED_TRACE(std::string(c.product.begin(), c.product.end()));
        const std::string data = version_resource(test_texts(c.product));
        const pe::bytes bytes(data.begin(), data.end());
        const pe::version_block root = pe::parse_version_block(bytes, 0);
        EXPECT_EQ(pe::u16(bytes, 0), data.size()) << "the root's wLength is the whole resource";
        const auto* table = root.child(u"StringFileInfo")->child(u"040904B0");
        ASSERT_TRUE(table);
        EXPECT_EQ(table->child(u"ProductName")->text_value(), c.product);
        EXPECT_EQ(table->child(u"FileDescription")->text_value(), c.product);

        // The block itself: 6 bytes, the key "ProductName" with its NUL (24 bytes), two bytes
        // of padding, the value.
        std::string block = std::string("\0\0\0\0\x01\0", 6);
        // The key is ASCII, so each of its UTF-16 units is the letter followed by a zero byte.
        for (char16_t unit : std::u16string_view(u"ProductName")) block += {static_cast<char>(unit), '\0'};
        // Two of these bytes end the key, at byte 6 + 24 = 30; the other two bring the value to
        // the next multiple of four, byte 32.
        block += std::string(4, '\0');
        for (char16_t unit : c.product) block += {static_cast<char>(unit & 0xff), static_cast<char>(unit >> 8)};
        block += std::string(2, '\0');
        // The lengths are filled in last, when the block is complete. For "Plain" the block has 32
        // + 10 + 2 = 44 bytes and the value 6 units with its NUL. Writing the low byte alone is
        // enough because the longest case, with 9 units, makes a block of 52 bytes; a product name
        // long enough to pass 255 bytes would need the second byte as well.
        block[0] = static_cast<char>(block.size());
        block[2] = static_cast<char>(c.units + 1);
        EXPECT_EQ(c.product.size(), c.units);
        // Searches the raw resource for the block built by hand. The parser above could share a
        // misunderstanding of the lengths with the writer, but these bytes would then not be
        // found.
        EXPECT_NE(data.find(block), std::string::npos) << "no ProductName block with these lengths";
    }
}

TEST(resources, group_icon_and_list) {
    const auto list = test_resources();
    ASSERT_EQ(list.size(), 4u);
    // Type and id of each resource in list order: icon, icon group, version and manifest, the same
    // numbers that resource_script() uses. The types ascend, which
    // resource_tree_holds_the_four_resources relies on when it compares by position.
    const std::pair<int, int> keys[] = {{3, 1}, {14, 1}, {16, 1}, {24, 1}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(list[i].type, keys[i].first);
        EXPECT_EQ(list[i].id, keys[i].second);
        EXPECT_EQ(list[i].language, 0x409);
    }
    EXPECT_EQ(list[0].data, contents(IMAGE_ICON));
    // The group is 20 bytes: a 6-byte header announcing one icon, then its entry with width and
    // height zero (256 pixels in this format), one plane and 32 bits per pixel, the icon's size in
    // four bytes and its id, 1. The explicit lengths are needed because a literal with zero bytes
    // in it would otherwise end at the first one.
    EXPECT_EQ(list[1].data, std::string("\0\0\1\0\1\0\0\0\0\0\1\0\x20\0", 14) +
                                le64(contents(IMAGE_ICON).size()).substr(0, 4) + std::string("\1\0", 2));
    EXPECT_EQ(list[3].data, contents(IMAGE_MANIFEST));
    // The same type, id and language twice would give two leaves at one place in the tree, so the
    // section builder has to refuse the list and name the pair.
    EXPECT_NE(failure_of([&] { resource_section({list[0], list[0]}, 0x1000); }).find("two resources of type 3, id 1"),
              std::string::npos);
}

// The texts of the version resource, as the resource script below takes them.
struct script_texts {
    std::u16string company, product, version, original_filename;
    std::array<unsigned, 4> version_numbers{};
};

// Every unit as \xHHHH, so that nothing in a text can end an RC L"" string.
std::string escaped(std::u16string_view units) {
    std::string out;
    // Six characters such as \x4E2D and the terminating NUL fit in eight. A char16_t never needs
    // more than four digits, and the fixed width keeps a digit that follows from being read as
    // part of the escape.
    char buffer[8];
    for (char16_t unit : units) {
        std::snprintf(buffer, sizeof buffer, "\\x%04X", static_cast<unsigned>(unit));
        out += buffer;
    }
    return out;
}

// The resource script that `onefile build` compiled with windres before it wrote resources
// itself: the reference its resources are held to, wherever windres is at hand.
std::string resource_script(const script_texts& config, std::uintmax_t png_size) {
    const auto& v = config.version_numbers;
    const std::string numbers = std::to_string(v[0]) + "," + std::to_string(v[1]) + "," +
                                std::to_string(v[2]) + "," + std::to_string(v[3]);
    // Makes one VALUE line. The key goes in as it stands, so it must be plain ASCII without
    // quotes; the text is escaped.
    const auto value = [](const char* key, std::u16string_view text) {
        return std::string("      VALUE \"") + key + "\", L\"" + escaped(text) + "\"\n";
    };
    std::u16string internal = config.original_filename;
    // The internal name is the file name without its last extension: "MyHello.exe" gives
    // "MyHello", and "tool" stays whole. A dot in first place does not count as the start of an
    // extension, as otherwise nothing would be left of the name.
    if (const auto dot = internal.rfind(u'.'); dot != std::u16string::npos && dot != 0) internal.resize(dot);
    std::ostringstream out;
    // Language 9 with sublanguage 1 is 1 * 1024 + 9 = 0x409, the language the tests expect on each
    // resource. The block name "040904B0" is that number followed by the code page 0x4B0, which is
    // the 1200 in the Translation value; the three have to agree.
    out << "LANGUAGE 9, 1\n"
        << "1 24 \"manifest.xml\"\n"
        << "1 3 \"icon.png\"\n"
        << "1 14\n"
        << "BEGIN\n"
        << "  0, 1, 1,\n"
        << "  0, 0, 1, 32, " << png_size << "L, 1\n"
        << "END\n"
        << "1 VERSIONINFO\n"
        << "FILEVERSION " << numbers << "\n"
        << "PRODUCTVERSION " << numbers << "\n"
        << "FILEFLAGSMASK 0x3f\n"
        << "FILEFLAGS 0x0\n"
        << "FILEOS 0x4\n"
        << "FILETYPE 0x1\n"
        << "FILESUBTYPE 0x0\n"
        << "BEGIN\n"
        << "  BLOCK \"StringFileInfo\"\n"
        << "  BEGIN\n"
        << "    BLOCK \"040904B0\"\n"
        << "    BEGIN\n"
        << value("CompanyName", config.company) << value("ProductName", config.product)
        << value("FileDescription", config.product) << value("ProductVersion", config.version)
        << value("FileVersion", config.version) << value("OriginalFilename", config.original_filename)
        << value("InternalName", internal)
        << "    END\n"
        << "  END\n"
        << "  BLOCK \"VarFileInfo\"\n"
        << "  BEGIN\n"
        << "    VALUE \"Translation\", 0x409, 1200\n"
        << "  END\n"
        << "END\n";
    return out.str();
}

// The resources of a windres-compiled resource script, as `onefile build` wrote it (.res
// file: a header per resource, then its data), keyed by type, id and language.
std::map<std::tuple<int, int, int>, std::string> windres_resources(const script_texts& config,
                                                                   const std::string& icon) {
    scratch_dir dir;
    tool_test::write_file(dir / "resources.rc", resource_script(config, icon.size()));
    tool_test::write_file(dir / "icon.png", icon);
    tool_test::write_file(dir / "manifest.xml", contents(IMAGE_MANIFEST));
    // The script names the icon and the manifest without a folder, so windres runs inside the
    // scratch folder that holds them. Code page 65001 is UTF-8.
    const auto result = tool_test::run({"/bin/sh", "-c", "cd '" + dir.path().string() + "' && '" + IMAGE_WINDRES +
                                                             "' -O res -c 65001 -i resources.rc -o resources.res"});
    EXPECT_EQ(result.status, 0) << result.err;
    const std::string res = contents(dir / "resources.res");
    std::map<std::tuple<int, int, int>, std::string> out;
    // These two read a number from the .res file by padding the field with zeros to eight bytes
    // and passing it to tool_test::le64, which decodes. This file's own le64 goes the other way
    // and encodes.
    const auto u16 = [&](std::size_t at) { return static_cast<int>(tool_test::le64(res.substr(at, 2) + std::string(6, '\0'), 0)); };
    const auto u32 = [&](std::size_t at) { return tool_test::le64(res.substr(at, 4) + std::string(4, '\0'), 0); };
    // 32 bytes is the size of an entry's header when type and name are both numbers, so a shorter
    // rest of the file cannot hold another entry.
    for (std::size_t at = 0; at + 32 <= res.size();) {
        // The header size is stored with each entry because names given as text make it longer;
        // the data starts after it wherever it ends.
        const std::uint64_t data_size = u32(at), header_size = u32(at + 4);
        // Type and name as 0xffff and a number; the language after the data version and flags.
        if (u16(at + 8) == 0xffff && u16(at + 12) == 0xffff && data_size != 0)
            out[{u16(at + 10), u16(at + 14), u16(at + 22)}] = res.substr(at + header_size, data_size);
        // Entries start at multiples of four, and the stored sizes leave out the padding. A
        // 32-byte header with 10 bytes of data ends at 42, and the next entry starts at 44.
        at = align(at + header_size + data_size, 4);
    }
    return out;
}

// The resources are byte for byte those that windres made of the resource script of
// `onefile build`, for the texts of its image tests (escaped into the script).
TEST(resources, same_bytes_as_windres) {
    if (!have(IMAGE_WINDRES)) GTEST_SKIP() << "no windres";
    const std::string icon = contents(IMAGE_ICON);
    // The texts contain quotes, backslashes, comment marks and braces, which would end or change a
    // string in the script if they reached it unescaped. The last case has a file name without an
    // extension, where the internal name must equal the file name.
    const struct {
        std::u16string company, product, version, file;
        std::array<std::uint16_t, 4> numbers;
    } cases[] = {
        {u"Orbalt", u"Orbalt Onefile", u"3.0.0.0", u"MyHello.exe", {3, 0, 0, 0}},
        {u"Q\"uote \\ \" /* x */ \u00e4", u"L\"\\x41\" int evil, // @x@ */", u"65535.0.1.2", u"app.exe", {65535, 0, 1, 2}},
        {u"Ex\"ample\\Co \u00a9", u"Prod \u4e2d\u6587 \U0001F600 {TEMP}", u"2.5.0.17", u"res_cmake_launcher.exe", {2, 5, 0, 17}},
        {u"C", u"no extension", u"1.0.0.0", u"tool", {1, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file.begin(), c.file.end()));
        script_texts config;
        config.company = c.company;
        config.product = c.product;
        config.version = c.version;
        config.original_filename = c.file;
        for (std::size_t i = 0; i < 4; ++i) config.version_numbers[i] = c.numbers[i];
        version_texts texts{c.numbers, c.company, c.product, c.version, c.file};
        std::map<std::tuple<int, int, int>, std::string> ours;
        // Keyed in the same way as the windres result, so the order of the two lists plays no part
        // in the comparison.
        for (const auto& r : product_resource_list({icon, contents(IMAGE_MANIFEST), texts, {}})) ours[{r.type, r.id, r.language}] = r.data;
        const auto theirs = windres_resources(config, icon);
        // Without this count an empty result would make the loop below pass without comparing
        // anything. The loop walks only the windres side; that our own list has four entries and
        // no more is checked in group_icon_and_list.
        ASSERT_EQ(theirs.size(), 4u);
        for (const auto& [key, data] : theirs) {
            SCOPED_TRACE("type " + std::to_string(std::get<0>(key)));
            ASSERT_TRUE(ours.count(key));
            EXPECT_EQ(ours[key], data);
        }
    }
}

// ---- the PE checksum ---------------------------------------------------------------------------

// ld computes the checksum of the images it links; ours must agree, however the file is cut
// into pieces (odd lengths among them).
TEST(pe_checksum, agrees_with_the_linker_in_any_pieces) {
    if (!IMAGE_HAVE_PE) GTEST_SKIP() << "no mingw-w64 compiler";
    for (const char* name : {"stripped", "symbols"}) {
        SCOPED_TRACE(name);
        const std::string image = contents(pe_fixture(name));
        const pe_file file(image, name);
        // If the linker had left the field at zero, there would be nothing independent to compare
        // with.
        ASSERT_NE(file.stored_checksum(), 0u);
        EXPECT_EQ(file.computed_checksum(), file.stored_checksum());
        // The checksum adds up 16-bit words, so a piece of odd length cuts a word in two, and
        // pe_checksum has to carry the half over to the next call. 65537 does that with a piece of
        // more than 64 KiB.
        for (std::size_t piece : {1, 3, 7, 4096, 65537}) {
            pe_checksum sum;
            const std::size_t field = file.checksum_offset();
            std::string copy = image;
            // The checksum field lies inside the file it covers and counts as zero in the sum, so
            // it is cleared in a copy before the bytes are added.
            copy.replace(field, 4, 4, '\0');
            // substr() shortens the last piece to what is left of the file, so a piece size need
            // not divide the file size.
            for (std::size_t at = 0; at < copy.size(); at += piece) sum.add(std::string_view(copy).substr(at, piece));
            EXPECT_EQ(sum.value(), file.stored_checksum()) << "pieces of " << piece;
        }
    }
}

// ---- Windows products --------------------------------------------------------------------------

struct pe_case {
    // Ends up in the name of the generated test, so it may hold only letters, digits and
    // underscores and must be unique in the table.
    const char* name;
    const char* fixture;
    pe_subsystem subsystem;
    bool needs_windres;   // the fixture with resources of its own
};

// GoogleTest finds this function through the argument's type and prints the name with a failing
// parameter; without it the struct would be shown as raw bytes.
void PrintTo(const pe_case& c, std::ostream* out) { *out << c.name; }

// Every pe_product test runs once for each row. Two rows matter to the layout checks:
// "more_sections" is the one whose section data has to move in the file, and "rsrc_last" the one
// whose old resource section is dropped. A new row with either property needs those checks
// adapted.
const pe_case pe_cases[] = {
    {"stripped_gui", "stripped", pe_subsystem::gui, false},
    {"stripped_console", "stripped", pe_subsystem::console, false},
    {"with_symbols", "symbols", pe_subsystem::gui, false},
    {"section_table_outgrows_headers", "more_sections", pe_subsystem::console, false},
    {"resources_replaced", "rsrc_last", pe_subsystem::gui, true},
};

// Builds one product per case in SetUp, which the tests then examine from different sides: section
// by section, with other readers, and by running it. The strings and the writer are kept because
// the tests compare the product with what went into it and with what the writer had planned.
class pe_product : public ::testing::TestWithParam<pe_case> {
protected:
    void SetUp() override {
        if (!IMAGE_HAVE_PE) GTEST_SKIP() << "no mingw-w64 compiler";
        if (GetParam().needs_windres && !IMAGE_HAVE_OLD_RESOURCES) GTEST_SKIP() << "no windres";
        prebuilt_ = contents(pe_fixture(GetParam().fixture));
        payload_ = tool_test::noise(300001, 11);   // not a multiple of the file alignment
        writer_ = std::make_unique<pe_writer>(prebuilt_, "'prebuilt'", test_resources(), payload_.size(), GetParam().subsystem);
        // The order of these steps is fixed. Constructing the writer lays the product out from the
        // payload's size, so payload() is known before a byte is written; the configuration needs
        // that offset, and write() needs the finished configuration.
        config_ = test_config(writer_->payload());
        image_ = writer_->write(config_, payload_);
    }

    // Declared before writer_, so they are destroyed after it.
    std::string prebuilt_, payload_, config_, image_;
    std::unique_ptr<pe_writer> writer_;
};

TEST_P(pe_product, keeps_the_prebuilt_and_adds_resources_and_payload) {
    const pe_file before(prebuilt_, "prebuilt"), after(image_, "product");
    const auto& old_sections = before.sections();
    const auto& sections = after.sections();
    const bool replaced = before.find_section(".rsrc") != nullptr;
    EXPECT_EQ(replaced, GetParam().needs_windres);
    // An old .rsrc is replaced, not kept, so it drops out of the count. With ten sections, one of
    // them .rsrc, nine are kept and the product has eleven; with ten and no .rsrc it has twelve.
    const std::size_t kept = old_sections.size() - (replaced ? 1 : 0);
    ASSERT_EQ(sections.size(), kept + 2);
    ASSERT_EQ(image_.size(), writer_->file_size());

    // The prebuilt's sections: same addresses and data, their file data moved by one amount
    // (only where the section table outgrew the headers); .onecfg holds the configuration.
    const std::int64_t shift = std::int64_t(sections[0].raw_offset) - old_sections[0].raw_offset;
    EXPECT_EQ(shift != 0, std::string(GetParam().fixture) == "more_sections");
    for (std::size_t i = 0; i < kept; ++i) {
        // The same index can be used on both sides because the prebuilt's .rsrc, if it has one, is
        // its last section. The writer refuses a prebuilt where it is not.
        const pe_section &was = old_sections[i], &is = sections[i];
        SCOPED_TRACE(was.name);
        EXPECT_EQ(is.name, was.name);
        EXPECT_EQ(is.virtual_address, was.virtual_address);
        EXPECT_EQ(is.virtual_size, was.virtual_size);
        EXPECT_EQ(is.raw_size, was.raw_size);
        // A section such as .bss has no bytes in the file, so its file offset means nothing and
        // there is no data to compare.
        if (was.raw_size == 0) continue;
        EXPECT_EQ(std::int64_t(is.raw_offset) - was.raw_offset, shift);
        const std::string_view data = std::string_view(image_).substr(is.raw_offset, is.raw_size);
        if (is.name == ".onecfg") {
            // The writer has to clear the rest of the section; bytes of the prebuilt left behind
            // the configuration would show up here.
            std::string block = config_;
            block.resize(is.raw_size, '\0');
            EXPECT_TRUE(data == block) << "the configuration block";
        } else if (is.name != ".buildid") {   // holds the debug directory, whose offsets follow the shift
            EXPECT_TRUE(data == std::string_view(prebuilt_).substr(was.raw_offset, was.raw_size)) << "the section's data changed";
        }
    }
    EXPECT_EQ(writer_->config_capacity(), config_size);

    // The resource section after them, then the payload's, both read-only data; the payload
    // page-aligned in the file and in the image.
    const pe_section &rsrc = sections[kept], &payload = sections[kept + 1];
    EXPECT_EQ(rsrc.name, ".rsrc");
    EXPECT_EQ(payload.name, ".payload");
    EXPECT_EQ(rsrc.characteristics, 0x40000040u);
    EXPECT_EQ(payload.characteristics, 0x40000040u);
    // The next free page after the last kept section. If that section started at 0x9000 and were
    // 0x1234 bytes long, it would end at 0xa234 and .rsrc would start at 0xb000.
    EXPECT_EQ(rsrc.virtual_address, align(sections[kept - 1].virtual_address + sections[kept - 1].virtual_size, 0x1000));
    EXPECT_EQ(payload.virtual_address, align(rsrc.virtual_address + rsrc.virtual_size, 0x1000));
    // In the file, sections normally start at multiples of the smaller file alignment, so reaching
    // a 4096-byte boundary can leave a gap. The raw size of .rsrc takes it up, which leaves no
    // bytes outside a section. If .rsrc had 0x1a00 bytes at 0x3400, the payload would start at
    // 0x5000 and .rsrc would get a raw size of 0x1c00.
    EXPECT_EQ(payload.raw_offset, align(rsrc.raw_offset + rsrc.virtual_size, 4096)) << ".rsrc runs up to the payload";
    EXPECT_EQ(rsrc.raw_offset + rsrc.raw_size, payload.raw_offset);
    EXPECT_EQ(payload.virtual_size, payload_.size());
    // The virtual size is the payload's exact length and the raw size the padded one. With a file
    // alignment of 512 the 300001 bytes take up 300032, so a reader that wants the payload alone
    // has to use the virtual size.
    EXPECT_EQ(payload.raw_size, align(payload_.size(), after.file_alignment()));
    EXPECT_TRUE(std::string_view(image_).substr(payload.raw_offset, payload_.size()) == payload_);
    // The place of the payload is known from three sources: the section header, the writer's plan
    // and find_payload(). The launcher's configuration is made from the plan, so a difference
    // would send it to the wrong bytes.
    const payload_location planned = writer_->payload();
    EXPECT_EQ(planned.file_offset, payload.raw_offset);
    EXPECT_EQ(planned.rva, payload.virtual_address);
    EXPECT_EQ(planned.size, payload_.size());
    const auto found = find_payload(image_, "product");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->file_offset, planned.file_offset);
    EXPECT_EQ(found->rva, planned.rva);
    EXPECT_EQ(found->size, planned.size);

    // The header fields the product changes.
    EXPECT_EQ(after.size_of_image(), align(payload.virtual_address + payload_.size(), after.section_alignment()));
    // A section header is 40 bytes. The table must end inside the size given for the headers, and
    // the headers must end before the first section's data.
    EXPECT_GE(after.size_of_headers(), after.section_table_offset() + 40 * sections.size());
    EXPECT_LE(after.size_of_headers(), sections[0].raw_offset);
    // The field adds up the raw sizes of the sections with initialized data, so the size of a
    // replaced .rsrc has to be taken off before the two new ones are added.
    const std::uint32_t old_rsrc_raw = replaced ? old_sections.back().raw_size : 0;
    EXPECT_EQ(after.size_of_initialized_data(),
              before.size_of_initialized_data() - old_rsrc_raw + rsrc.raw_size + payload.raw_size);
    EXPECT_EQ(after.subsystem(), static_cast<std::uint16_t>(GetParam().subsystem));
    EXPECT_EQ(after.data_directory(pe_resource_directory).address, rsrc.virtual_address);
    EXPECT_EQ(after.data_directory(pe_resource_directory).size, rsrc.virtual_size);
    EXPECT_EQ(after.data_directory(pe_certificate_directory).address, 0u);
    EXPECT_NE(after.stored_checksum(), 0u);
    EXPECT_EQ(after.stored_checksum(), after.computed_checksum());

    // A symbol table moves behind the payload, whole; the debug directory still finds its data.
    EXPECT_EQ(after.symbol_count(), before.symbol_count());
    // The string table follows the symbols directly, so comparing up to the end of the file covers
    // both.
    if (before.symbol_table_offset() != 0) {
        EXPECT_EQ(after.symbol_table_offset(), payload.raw_offset + payload.raw_size);
        EXPECT_TRUE(std::string_view(image_).substr(after.symbol_table_offset()) ==
                    std::string_view(prebuilt_).substr(before.symbol_table_offset()));
        // ".debug_info" has 11 characters, more than the 8 a section header can hold. The header
        // refers to the string table behind the symbols instead, so the name can be read only if
        // the header's pointer to the table was corrected after the move.
        EXPECT_NE(after.find_section(".debug_info"), nullptr) << "long section names resolve";
    } else {
        EXPECT_EQ(image_.size(), payload.raw_offset + payload.raw_size);
    }
    if (const auto debug = before.data_directory(pe_debug_directory); debug.size != 0) {
        // The directory gives a memory address, which stays the same, so it is turned into a file
        // offset separately for each of the two files.
        const std::uint64_t at = *after.offset_of(debug.address, debug.size);
        const std::uint64_t old_at = *before.offset_of(debug.address, debug.size);
        // Byte 24 of a debug directory entry holds the file offset of its data, unlike the address
        // just before it. It has to grow by the same amount as the sections. The data starts with
        // "RSDS", then a 16-byte identifier and a 4-byte age, together the 24 bytes compared
        // below.
        const std::uint64_t data = pe::u32(pe::bytes(image_.begin(), image_.end()), at + 24);
        const std::uint64_t old_data = pe::u32(pe::bytes(prebuilt_.begin(), prebuilt_.end()), old_at + 24);
        EXPECT_EQ(image_.substr(data, 4), "RSDS");
        EXPECT_EQ(image_.substr(data, 24), prebuilt_.substr(old_data, 24));
    }
}

TEST_P(pe_product, resource_tree_holds_the_four_resources) {
    const pe_file after(image_, "product");
    const auto entries = after.resources();
    const auto expected = test_resources();
    ASSERT_EQ(entries.size(), expected.size());
    // Comparing by position works because a resource directory is sorted by number and the
    // expected list is in ascending order of type.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entries[i].type.id, expected[i].type);
        // A resource type is either a number or a text, so an empty text confirms that the number
        // is what the entry uses.
        EXPECT_TRUE(entries[i].type.text.empty());
        EXPECT_EQ(entries[i].name.id, expected[i].id);
        EXPECT_EQ(entries[i].language, expected[i].language);
        EXPECT_TRUE(entries[i].data == expected[i].data);
    }
    // The tests' reader of launcher images sees the same.
    const pe::image image(pe::bytes(image_.begin(), image_.end()));
    const auto version = image.resource(16, 1);
    ASSERT_TRUE(version);
    const auto root = pe::parse_version_block(*version, 0);
    EXPECT_EQ(root.child(u"StringFileInfo")->child(u"040904B0")->child(u"ProductName")->text_value(), test_texts().product);
}

TEST_P(pe_product, pefile_parses_it_without_warnings) {
    scratch_dir dir;
    tool_test::write_file(dir / "product.exe", image_);
    tool_test::write_file(dir / "payload.bin", payload_);
    const version_texts t = test_texts();
    const auto& n = t.numbers;
    // Tells check_pe.py what to look for. json_text() makes every text ASCII and escapes quotes
    // and backslashes, so joining the pieces by hand still gives valid JSON. The internal name is
    // expected as "product", the file name without ".exe".
    const std::string expected =
        "{\"subsystem\": " + std::to_string(static_cast<int>(GetParam().subsystem)) +
        ", \"payload_file\": " + json_text((dir / "payload.bin").string()) +
        ", \"payload_offset\": " + std::to_string(writer_->payload().file_offset) +
        ", \"payload_rva\": " + std::to_string(writer_->payload().rva) +
        ", \"icon\": " + json_text(std::string(IMAGE_ICON)) + ", \"manifest\": " + json_text(std::string(IMAGE_MANIFEST)) +
        ", \"numbers\": [" + std::to_string(n[0]) + ", " + std::to_string(n[1]) + ", " + std::to_string(n[2]) + ", " +
        std::to_string(n[3]) + "], \"strings\": {\"CompanyName\": " + json_text(t.company) +
        ", \"ProductName\": " + json_text(t.product) + ", \"FileDescription\": " + json_text(t.product) +
        ", \"ProductVersion\": " + json_text(t.version) + ", \"FileVersion\": " + json_text(t.version) +
        ", \"OriginalFilename\": " + json_text(t.original_filename) + ", \"InternalName\": " + json_text(u"product") + "}}";
    tool_test::write_file(dir / "expected.json", expected);
    // An assertion, not a skip as for windres: a missing Python fails the test, so this check
    // cannot drop out unnoticed.
    ASSERT_TRUE(have(IMAGE_PYTHON)) << "python3 of Debian is needed (scripts/setup)";
    const auto result = tool_test::run({IMAGE_PYTHON, IMAGE_CHECK_PE, (dir / "product.exe").string(),
                                        (dir / "expected.json").string()});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    // The script's output is compared as well as its status, so an exit with status 0 before the
    // checks were finished would not count as a pass.
    EXPECT_EQ(result.out, "check-pe: ok\n") << result.err;
}

TEST_P(pe_product, runs_and_finds_its_configuration_and_payload) {
    scratch_dir dir;
    write_executable(dir / "product.exe", image_);
    const auto result = tool_test::run({IMAGE_WINE_RUN, (dir / "product.exe").string()});
    EXPECT_EQ(result.status, 0) << result.err;
    // The fixture finds the payload through the section table of its image in memory, so matching
    // hashes show that the loader accepted the headers and mapped both sections at the planned
    // addresses.
    EXPECT_EQ(without_cr(result.out), expected_output(config_, payload_, writer_->payload(), true)) << result.err;
}

// Appends the case's own name instead of an index, so a failure reads as "stripped_gui" and not as
// a number.
INSTANTIATE_TEST_SUITE_P(prebuilts, pe_product, ::testing::ValuesIn(pe_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(pe_writer, same_inputs_give_the_same_bytes) {
    if (!IMAGE_HAVE_PE) GTEST_SKIP() << "no mingw-w64 compiler";
    const std::string prebuilt = contents(pe_fixture("symbols"));
    const std::string payload = tool_test::noise(70001, 3);
    // Makes a new writer for each call, so layout and writing are both repeated. A time stamp or
    // an uninitialized padding byte would make two results differ.
    const auto product = [&](const std::string& config) {
        const pe_writer writer(prebuilt, "'prebuilt'", test_resources(), payload.size(), pe_subsystem::gui);
        return writer.write(config, payload);
    };
    const std::string first = product("one"), second = product("one");
    EXPECT_TRUE(first == second);

    // Through a sink, in pieces: the same bytes, the payload passed on as given.
    const pe_writer writer(prebuilt, "'prebuilt'", test_resources(), payload.size(), pe_subsystem::gui);
    std::string pieces;
    bool payload_passed = false;
    writer.write("one", payload, [&](std::string_view piece) {
        // Compares addresses, not contents: some piece must start at the caller's own buffer. The
        // result is accumulated because the sink is also called for the headers and the other
        // sections.
        payload_passed = payload_passed || piece.data() == payload.data();
        pieces += piece;
    });
    EXPECT_TRUE(pieces == first);
    EXPECT_TRUE(payload_passed) << "the payload was copied on its way";

    // Another configuration changes its section and the checksum, nothing else.
    const std::string other = product("two");
    // Offsets read from the first product hold for the second as well, because the layout is
    // settled before the configuration is known. "one" and "two" are also equally long, so only
    // bytes inside the section can differ.
    const pe_file file(first, "product");
    const pe_section* config = file.find_section(".onecfg");
    std::vector<std::size_t> differences;
    for (std::size_t i = 0; i < first.size(); ++i)
        if (first[i] != other[i] && !(i >= config->raw_offset && i < config->raw_offset + config->raw_size) &&
            !(i >= file.checksum_offset() && i < file.checksum_offset() + 4))
            differences.push_back(i);
    // The text after the expectation is put together only when it fails, and then the list has a
    // first element.
    EXPECT_TRUE(differences.empty()) << differences.size() << " bytes differ, the first at " << differences[0];
}

TEST(pe_writer, configuration_and_payload_must_be_as_laid_out) {
    if (!IMAGE_HAVE_PE) GTEST_SKIP() << "no mingw-w64 compiler";
    const std::string prebuilt = contents(pe_fixture("stripped"));
    // Laid out for a payload of 1000 bytes; the calls below keep that layout and vary one argument
    // at a time.
    const pe_writer writer(prebuilt, "'prebuilt'", test_resources(), 1000, pe_subsystem::gui);
    const std::string payload(1000, 'p');
    // A configuration that fills the section to its last byte is still accepted; the next call
    // passes a single byte more.
    EXPECT_EQ(failure_of([&] { writer.write(std::string(config_size, 'c'), payload); }), "(no error)");
    EXPECT_EQ(failure_of([&] { writer.write(std::string(config_size + 1, 'c'), payload); }),
              "the configuration block of 65537 bytes does not fit the 65536 bytes of the launcher's .onecfg section");
    // The payload's size is already part of the planned headers and offsets, so a payload of
    // another length must be refused and not padded or cut.
    EXPECT_EQ(failure_of([&] { writer.write("", std::string(999, 'p')); }),
              "the payload has 999 bytes, not the 1000 the product was laid out for");
}

// Put `value` into `image` at `at` as `size` little-endian bytes.
std::string patched(std::string image, std::uint64_t at, std::uint64_t value, int size) {
    // Works on its own copy, so the caller's image stays intact and calls can be nested. `at +
    // size` must lie within the image, as no bounds are checked.
    for (int i = 0; i < size; ++i) image[at + i] = static_cast<char>(value >> (8 * i));
    return image;
}

TEST(pe_writer, refuses_what_it_cannot_make_a_product_of) {
    if (!IMAGE_HAVE_PE) GTEST_SKIP() << "no mingw-w64 compiler";
    const std::string stripped = contents(pe_fixture("stripped"));
    // Read once from the intact fixture to supply the offsets at which the cases patch their
    // copies.
    const pe_file file(stripped, "stripped");
    const std::string product =
        pe_writer(stripped, "'x'", test_resources(), 10, pe_subsystem::gui).write("", std::string(10, 'p'));
    // The patched cases start from a good fixture and change as little as possible, so the refusal
    // comes from that change. "Signed" gives data directory 4, the certificate table, an offset at
    // the end of the file and a size of 16. "Section data past the end" writes the file's size to
    // byte 20 of the last section header, the offset of its raw data.
    const struct {
        const char* what;
        // A function, so the fixture is read or patched only when its case comes up. It returns an
        // empty string for a fixture that was not built.
        std::function<std::string()> prebuilt;
        std::uint64_t payload_size;
        // Part of the expected message, or null where the prebuilt has to be accepted, as with
        // zero padding after the sections.
        const char* message;
    } cases[] = {
        {"no configuration section", [] { return contents(pe_fixture("no_config")); }, 10,
         "'prebuilt' has no .onecfg section: it is not a prebuilt launcher"},
        {"a product", [&] { return product; }, 10, "'prebuilt' already has a .payload section: it is a product"},
        {"signed", [&] { return patched(patched(stripped, file.directory_offset(4), stripped.size(), 4), file.directory_offset(4) + 4, 16, 4); },
         10, "'prebuilt' is signed (it carries a certificate table)"},
        {"resources before other sections", [] { return IMAGE_HAVE_OLD_RESOURCES ? contents(pe_fixture("rsrc_middle")) : std::string(); },
         10, "'prebuilt' has a resource section (.rsrc) that is not its last section, so it cannot be replaced"},
        {"a full section table", [] { return contents(pe_fixture("no_room")); }, 10,
         "'prebuilt' has no room in its headers for 94 section headers: they would end at 0x1200, past its first section at 0x1000"},
        {"an overlay", [&] { return stripped + "appended data"; }, 10,
         "'prebuilt' carries data after its sections that is no symbol table (an overlay)"},
        {"zero padding after the sections", [&] { return stripped + std::string(512, '\0'); }, 10, nullptr},
        {"another machine", [&] { return patched(stripped, file.coff_header_offset(), 0x14c, 2); }, 10,
         "'prebuilt' is not an x86-64 Windows executable (machine 0x14c)"},
        {"a 32-bit image", [&] { return patched(stripped, file.optional_header_offset(), 0x10b, 2); }, 10,
         "'prebuilt' is not a 64-bit (PE32+) Windows executable"},
        {"no executable", [] { return std::string("#!/bin/sh\necho hello\n"); }, 10, "'prebuilt' is not a Windows executable"},
        {"no PE header", [&] { return patched(stripped, 0x3c, 0x7ffffff0, 4); }, 10,
         "'prebuilt' is not a Windows executable (it has no PE header)"},
        {"section data past the end", [&] { return patched(stripped, file.sections().back().header_offset + 20, stripped.size(), 4); },
         10, "'prebuilt' is damaged: its section .reloc lies past the end of the file"},
        {"empty payload", [&] { return stripped; }, 0, "the payload is empty"},
        {"payload beyond 32 bits", [&] { return stripped; }, 5ull << 30,
         "the payload of 5368709120 bytes is too large for a Windows executable: its sizes and offsets are 32-bit (4 GiB), "
         "which leaves room for at most"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string prebuilt = c.prebuilt();
        if (prebuilt.empty()) continue;   // a fixture this build could not make
        const std::string message = failure_of([&] { pe_writer(prebuilt, "'prebuilt'", test_resources(), c.payload_size, pe_subsystem::gui); });
        if (!c.message) {
            EXPECT_EQ(message, "(no error)");
            continue;
        }
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        // Looks for a part of the message because some go on: the one on size ends with a limit
        // that depends on the fixture, which largest_payload_is_named_exactly checks.
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
}

// The limit named in the message is exact: that payload fits, one byte more does not.
TEST(pe_writer, largest_payload_is_named_exactly) {
    if (!IMAGE_HAVE_PE) GTEST_SKIP() << "no mingw-w64 compiler";
    // The fixture with symbols is the harder one for the limit: its symbol table moves behind the
    // payload and has to fit below 4 GiB too.
    const std::string prebuilt = contents(pe_fixture("symbols"));
    // Planning needs the payload's size and not its bytes, so sizes near 4 GiB can be tried
    // without a buffer of that length.
    const auto plan = [&](std::uint64_t size) { pe_writer(prebuilt, "'prebuilt'", test_resources(), size, pe_subsystem::gui); };
    const std::string message = failure_of([&] { plan(1ull << 32); });
    const auto at = message.find("at most ");
    ASSERT_NE(at, std::string::npos) << message;
    // "at most " has 8 characters, so the number starts right after it, and stoull stops at the
    // first character that is no digit.
    const std::uint64_t most = std::stoull(message.substr(at + 8));
    EXPECT_GT(most, 4000000000u);
    EXPECT_EQ(failure_of([&] { plan(most); }), "(no error)");
    EXPECT_NE(failure_of([&] { plan(most + 1); }).find("too large"), std::string::npos);
    const pe_writer writer(prebuilt, "'prebuilt'", test_resources(), most, pe_subsystem::gui);
    // The whole file, with whatever follows the payload, must stay within 32-bit offsets, not just
    // the payload's end.
    EXPECT_LE(writer.file_size(), 0xffffffffu);
}

// A prebuilt cut short anywhere is refused with one line, never read past its end.
TEST(pe_writer, refuses_a_prebuilt_cut_short) {
    if (!IMAGE_HAVE_PE) GTEST_SKIP() << "no mingw-w64 compiler";
    for (const char* name : {"stripped", "symbols"}) {
        const std::string whole = contents(pe_fixture(name));
        const pe_file file(whole, name);
        const pe_section& config = *file.find_section(".onecfg");
        // Each cut falls into a different structure: the DOS header and its pointer at 0x3c, the
        // COFF header, the optional header, the fourth section header (three of 40 bytes and 5
        // more), the first section's data and the configuration section. The last one lacks a
        // single byte.
        const std::uint64_t cuts[] = {0, 1, 2, 0x3c, 0x40, file.coff_header_offset() + 2, file.optional_header_offset() + 60,
                                      file.section_table_offset() + 40 * 3 + 5, file.sections()[0].raw_offset + 100,
                                      config.raw_offset + config.raw_size / 2, whole.size() - 1};
        for (const std::uint64_t cut : cuts) {
            SCOPED_TRACE(std::string(name) + " cut at " + std::to_string(cut));
            const std::string message = failure_of([&] {
                pe_writer(std::string_view(whole).substr(0, cut), "'prebuilt'", test_resources(), 10, pe_subsystem::gui);
            });
            // The message must begin with the file's name as given, which shows that the file was
            // refused and not the payload or the resources.
            EXPECT_TRUE(message.starts_with("'prebuilt' ")) << message;
            EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        }
    }
}

// Headers and tables with bytes changed at random: the writers and the reader either do their
// work or refuse with onefile::error; they never read outside the file (the ASan build runs
// this too) nor fail another way.
TEST(damaged_prebuilts, are_refused_or_written_never_misread) {
    // A fixed start value makes each run change the same bytes, so a failure can be repeated. It
    // must not be zero, since this generator would then return nothing but zeros.
    std::uint32_t x = 12345;
    const auto next = [&] { return x ^= x << 13, x ^= x >> 17, x ^= x << 5; };
    const auto try_all = [&](const std::string& image, bool pe) {
        try {
            if (pe) {
                const pe_writer writer(image, "'damaged'", test_resources(), 100, pe_subsystem::gui);
                const std::string product = writer.write("config", std::string(100, 'p'));
                // A damaged prebuilt may still be accepted. Its product is then read back, so the
                // reader also meets damage that the writer carried over.
                pe_file(product, "'product'").resources();
            } else {
                elf_writer(image, "'damaged'", 100).write("config", std::string(100, 'p'));
            }
        } catch (const onefile::error&) {
        }
        // A second block of its own, because a refusal by the writer would otherwise skip the
        // reader. Here the damaged file is read directly.
        try {
            find_payload(image, "'damaged'");
            if (pe) pe_file(image, "'damaged'").resources();
        } catch (const onefile::error&) {
        }
    };
    // Each region runs from its first offset up to, but not including, its second. Changes are
    // kept to headers and tables, since a changed byte of code or payload would hardly ever reach
    // a decision in the code under test.
    struct target {
        std::string image;
        bool pe;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> regions;   // where the bytes change
    };
    std::vector<target> targets;
    const std::string elf = contents(IMAGE_ELF_STRIPPED);
    const elf_file elf_file_(elf, "elf");
    // The first region is the 64-byte ELF header with the program headers behind it, 56 bytes
    // each; with 9 segments it would end at 64 + 504 = 568. The second runs from the section
    // headers to the end of the file.
    targets.push_back({elf, false, {{0, 64 + 56 * elf_file_.segments().size()}, {elf_file_.section_header_offset(), elf.size()}}});
    if (IMAGE_HAVE_PE)
        for (const char* name : {"stripped", "symbols", "rsrc_last"}) {
            if (std::string(name) == "rsrc_last" && !IMAGE_HAVE_OLD_RESOURCES) continue;
            const std::string image = contents(pe_fixture(name));
            const pe_file file(image, name);
            std::vector<std::pair<std::uint64_t, std::uint64_t>> regions = {{0, file.size_of_headers()}};
            // The resource tree starts with its directories, so the first 256 bytes hold the
            // counts and offsets that the reader follows.
            if (const pe_section* rsrc = file.find_section(".rsrc")) regions.push_back({rsrc->raw_offset, rsrc->raw_offset + 256});
            // Also covers the 64 bytes before the symbol table, and after it the string table that
            // long section names refer to.
            if (file.symbol_table_offset()) regions.push_back({file.symbol_table_offset() - 64, image.size()});
            targets.push_back({image, true, regions});
        }
    for (const auto& t : targets)
        for (int round = 0; round < 1500; ++round) {
            // Starts from the intact file in each round, so damage does not pile up and one to
            // four changed bytes explain a failure.
            std::string image = t.image;
            for (int changes = 1 + next() % 4; changes > 0; --changes) {
                const auto& [from, to] = t.regions[next() % t.regions.size()];
                // The right side of an assignment is evaluated first since C++17, so the value is
                // drawn before the position and the sequence is the same with every compiler. A
                // byte may be replaced by itself, which leaves that change without effect.
                image[from + next() % (to - from)] = static_cast<char>(next());
            }
            // There is no expectation to check: the test fails if an exception other than
            // onefile::error escapes or the process crashes.
            try_all(image, t.pe);
        }
}

// osslsigncode signs a product, verifies it, and notices one changed byte of the payload; the
// payload lies before the certificate table, inside what the signature covers.
TEST(pe_writer, product_signs_and_verifies) {
    if (!IMAGE_HAVE_PE) GTEST_SKIP() << "no mingw-w64 compiler";
    ASSERT_TRUE(have(IMAGE_OSSLSIGNCODE) && have(IMAGE_OPENSSL)) << "osslsigncode and openssl are needed (scripts/setup)";
    scratch_dir dir;
    const std::string prebuilt = contents(pe_fixture("stripped"));
    const std::string payload = tool_test::noise(100000, 5);
    const pe_writer writer(prebuilt, "'prebuilt'", test_resources(), payload.size(), pe_subsystem::gui);
    tool_test::write_file(dir / "product.exe", writer.write(test_config(writer.payload()), payload));
    const auto at = [&](const char* name) { return (dir / name).string(); };
    // A self-signed certificate made for this run. Being its own issuer, it can serve as the
    // trusted root when the signature is verified below.
    auto result = tool_test::run({IMAGE_OPENSSL, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", at("key.pem"),
                                  "-out", at("cert.pem"), "-days", "2", "-subj", "/CN=Onefile image test"});
    ASSERT_EQ(result.status, 0) << result.err;
    result = tool_test::run({IMAGE_OSSLSIGNCODE, "sign", "-h", "sha256", "-certs", at("cert.pem"), "-key", at("key.pem"),
                             "-in", at("product.exe"), "-out", at("signed.exe")});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    result = tool_test::run({IMAGE_OSSLSIGNCODE, "verify", "-in", at("signed.exe"), "-CAfile", at("cert.pem")});
    EXPECT_EQ(result.status, 0) << result.out << result.err;

    const std::string signed_image = contents(at("signed.exe"));
    const pe_file file(signed_image, "signed");
    // Unlike the other data directories, this one holds a file offset and not a memory address, so
    // it can be compared directly with the payload's file offset.
    const auto table = file.data_directory(pe_certificate_directory);
    const auto found = find_payload(signed_image, "signed");
    ASSERT_TRUE(found && table.address != 0);
    EXPECT_EQ(found->file_offset, writer.payload().file_offset);
    EXPECT_LE(found->file_offset + found->size, table.address) << "the payload lies inside what is signed";
    // Signing changes the header and appends the certificate table, so the checksum the writer
    // stored no longer fits; the signed file must carry a new one.
    EXPECT_EQ(file.stored_checksum(), file.computed_checksum());
    // A signed file cannot serve as a prebuilt, since changing it would break the signature.
    EXPECT_NE(failure_of([&] { pe_writer(signed_image, "'signed'", test_resources(), 10, pe_subsystem::gui); }).find("is signed"),
              std::string::npos);

    std::string changed = signed_image;
    // Flips one bit in the middle of the payload, which leaves the headers and the file's size as
    // they were, so only the signature can reveal it.
    changed[found->file_offset + found->size / 2] ^= 0x01;
    tool_test::write_file(dir / "changed.exe", changed);
    result = tool_test::run({IMAGE_OSSLSIGNCODE, "verify", "-in", at("changed.exe"), "-CAfile", at("cert.pem")});
    EXPECT_NE(result.status, 0) << "a changed payload byte still verifies";
}

// ---- native products ---------------------------------------------------------------------------

struct elf_case {
    const char* name;
    const char* prebuilt;
};

void PrintTo(const elf_case& c, std::ostream* out) { *out << c.name; }

const elf_case elf_cases[] = {{"with_symbols", IMAGE_ELF_SYMBOLS}, {"stripped", IMAGE_ELF_STRIPPED}};

// The native counterpart of pe_product, with the same order of steps: make the writer, build the
// configuration from its plan, write. Nothing is skipped here, so the ELF fixtures must exist in
// every build of these tests.
class elf_product : public ::testing::TestWithParam<elf_case> {
protected:
    void SetUp() override {
        prebuilt_ = contents(GetParam().prebuilt);
        payload_ = tool_test::noise(200001, 13);
        writer_ = std::make_unique<elf_writer>(prebuilt_, "'prebuilt'", payload_.size());
        config_ = test_config(writer_->payload());
        image_ = writer_->write(config_, payload_);
    }

    std::string prebuilt_, payload_, config_, image_;
    std::unique_ptr<elf_writer> writer_;
};

TEST_P(elf_product, keeps_the_prebuilt_and_appends_the_payload) {
    const elf_file before(prebuilt_, "prebuilt"), after(image_, "product");
    ASSERT_EQ(image_.size(), writer_->file_size());
    // Only .payload is new; the resources are a Windows matter.
    ASSERT_EQ(after.sections().size(), before.sections().size() + 1);
    for (std::size_t i = 0; i < before.sections().size(); ++i) {
        const elf_section &was = before.sections()[i], &is = after.sections()[i];
        SCOPED_TRACE(was.name);
        EXPECT_EQ(is.name, was.name);
        EXPECT_EQ(is.type, was.type);
        EXPECT_EQ(is.address, was.address);
        // The table of section names grows by the 8 characters of ".payload" and their NUL.
        EXPECT_EQ(is.size, is.name == ".shstrtab" ? was.size + 9 : was.size);
        // The longer name table no longer fits in its old place and is written anew, so neither
        // its offset nor its bytes can match.
        if (is.name == ".shstrtab") continue;
        EXPECT_EQ(is.offset, was.offset) << "a section moved";
        const std::string_view data = std::string_view(image_).substr(is.offset, is.file_size());
        if (is.name == ".onecfg") {
            std::string block = config_;
            block.resize(was.size, '\0');
            EXPECT_TRUE(data == block) << "the configuration block";
        } else {
            EXPECT_TRUE(data == std::string_view(prebuilt_).substr(was.offset, was.file_size())) << "the section's data changed";
        }
    }
    // The payload belongs to no segment, so the loader does not map it and the program has to map
    // it from its own file. The segments therefore stay as they were in number, offset and size.
    ASSERT_EQ(after.segments().size(), before.segments().size());
    for (std::size_t i = 0; i < before.segments().size(); ++i) {
        EXPECT_EQ(after.segments()[i].offset, before.segments()[i].offset);
        EXPECT_EQ(after.segments()[i].file_size, before.segments()[i].file_size);
    }
    EXPECT_EQ(writer_->config_capacity(), config_size);

    const elf_section& payload = after.sections().back();
    EXPECT_EQ(payload.name, ".payload");
    EXPECT_EQ(payload.type, elf_progbits);
    EXPECT_EQ(payload.flags, 0u) << "not loaded";
    // The fixture passes this offset to mmap, which accepts only multiples of the page size.
    EXPECT_EQ(payload.offset % 4096, 0u);
    EXPECT_EQ(payload.size, payload_.size());
    EXPECT_TRUE(std::string_view(image_).substr(payload.offset, payload.size) == payload_);
    EXPECT_EQ(writer_->payload().file_offset, payload.offset);
    // Only the old section names and header table at the end are left out.
    EXPECT_LT(payload.offset, before.section_header_offset() + 4096);
    const auto found = find_payload(image_, "product");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->file_offset, payload.offset);
    EXPECT_EQ(found->size, payload_.size());
    // The payload is not loaded, so it has no address in memory; zero says so.
    EXPECT_EQ(found->rva, 0u);
}

TEST_P(elf_product, readelf_reads_it_without_complaint) {
    ASSERT_TRUE(have(IMAGE_READELF)) << "readelf is needed (binutils)";
    scratch_dir dir;
    tool_test::write_file(dir / "product", image_);
    const auto result = tool_test::run({IMAGE_READELF, "-a", "-W", (dir / "product").string()});
    EXPECT_EQ(result.status, 0);
    // readelf can print a warning and still exit with 0, so standard error has to be empty as
    // well.
    EXPECT_EQ(result.err, "");
    EXPECT_NE(result.out.find(" .payload "), std::string::npos);
}

TEST_P(elf_product, runs_and_maps_its_payload) {
    scratch_dir dir;
    write_executable(dir / "product", image_);
    const auto result = tool_test::run({(dir / "product").string()});
    EXPECT_EQ(result.status, 0) << result.err;
    // The fixture maps the payload at the offset stored in its configuration, so a matching hash
    // also shows that the offset written there was right. The last argument leaves out the
    // payload-rva line, which only Windows prints.
    EXPECT_EQ(result.out, expected_output(config_, payload_, writer_->payload(), false)) << result.err;
}

INSTANTIATE_TEST_SUITE_P(prebuilts, elf_product, ::testing::ValuesIn(elf_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(elf_writer, same_inputs_give_the_same_bytes) {
    const std::string prebuilt = contents(IMAGE_ELF_STRIPPED);
    const std::string payload = tool_test::noise(5000, 2);
    // Makes a new writer for each call, so a difference in layout would show as well as one in
    // writing.
    const auto product = [&] { return elf_writer(prebuilt, "'prebuilt'", payload.size()).write("config", payload); };
    EXPECT_TRUE(product() == product());
    const elf_writer writer(prebuilt, "'prebuilt'", payload.size());
    EXPECT_EQ(failure_of([&] { writer.write(std::string(config_size + 1, 'c'), payload); }),
              "the configuration block of 65537 bytes does not fit the 65536 bytes of the launcher's .onecfg section");
}

TEST(elf_writer, refuses_what_it_cannot_make_a_product_of) {
    const std::string stripped = contents(IMAGE_ELF_STRIPPED);
    const std::string product = elf_writer(stripped, "'x'", 10).write("", std::string(10, 'p'));
    const elf_file file(stripped, "stripped");
    // The patches go to fixed places in the ELF header: byte 4 is the class (1 for 32-bit), 18 the
    // machine, 40 the offset of the section headers, 60 their number and 62 the index of the
    // section names. Clearing both 40 and 60 makes a file that properly has no section headers,
    // not a damaged one.
    const struct {
        const char* what;
        std::function<std::string()> prebuilt;
        std::uint64_t payload_size;
        const char* message;
    } cases[] = {
        {"no configuration section", [] { return contents(IMAGE_ELF_NO_CONFIG); }, 10,
         "'prebuilt' has no .onecfg section: it is not a prebuilt launcher"},
        {"a product", [&] { return product; }, 10, "'prebuilt' already has a .payload section: it is a product"},
        {"no section headers", [&] { return patched(patched(stripped, 40, 0, 8), 60, 0, 2); }, 10,
         "'prebuilt' has no section headers, so it has no .onecfg section"},
        {"a 32-bit file", [&] { return patched(stripped, 4, 1, 1); }, 10, "'prebuilt' is not a 64-bit ELF file"},
        {"another machine", [&] { return patched(stripped, 18, 183, 2); }, 10, "'prebuilt' is not an ELF file for x86-64 (machine 183)"},
        {"a Windows executable", [] { return IMAGE_HAVE_PE ? contents(pe_fixture("stripped")) : std::string(); }, 10,
         "'prebuilt' is not an ELF file"},
        {"section names out of range", [&] { return patched(stripped, 62, 200, 2); }, 10,
         "'prebuilt' is damaged: its section names' index 200 names no section"},
        {"empty payload", [&] { return stripped; }, 0, "the payload is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string prebuilt = c.prebuilt();
        // The Windows fixture is missing where no compiler for it was found; that case is then
        // passed over.
        if (prebuilt.empty()) continue;
        const std::string message = failure_of([&] { elf_writer(prebuilt, "'prebuilt'", c.payload_size); });
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
    // The cuts fall inside the magic number, inside the ELF header, after two program headers (64
    // + 112 = 176 bytes), at the data of a section and after three section headers of 64 bytes
    // each. The last one takes off a single byte.
    for (const std::uint64_t cut : {std::uint64_t(0), std::uint64_t(3), std::uint64_t(40), std::uint64_t(64 + 56 * 2),
                                    file.sections()[5].offset, file.section_header_offset() + 64 * 3,
                                    std::uint64_t(stripped.size() - 1)}) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        const std::string message = failure_of([&] { elf_writer(std::string_view(stripped).substr(0, cut), "'prebuilt'", 10); });
        EXPECT_TRUE(message.starts_with("'prebuilt' ")) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
}

// ---- the reader --------------------------------------------------------------------------------

TEST(reader, finds_no_payload_in_a_prebuilt_and_refuses_other_files) {
    // A launcher without a payload is a normal answer, an empty result. An exception is kept for
    // files of neither format, as in the last check.
    EXPECT_FALSE(find_payload(contents(IMAGE_ELF_STRIPPED), "'prebuilt'"));
    if (IMAGE_HAVE_PE) {
        EXPECT_FALSE(find_payload(contents(pe_fixture("stripped")), "'prebuilt'"));
    }
    EXPECT_EQ(failure_of([] { find_payload("just text", "'notes.txt'"); }),
              "'notes.txt' is neither a Windows nor an ELF executable");
}

}  // namespace

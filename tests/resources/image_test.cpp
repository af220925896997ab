// The launcher images that the build makes (onefile_add_executable, and onefile build from a
// folder and from a blob): image settings, no symbols or debug information unless asked for,
// manifest, version resource and icon, and that the build-time texts of the config object are
// the ones the version resource shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>
#include <string>

#include "pe_reader.h"

namespace {

struct expected_image {
    const char* path;
    std::u16string company, product, version, file_name;
    // The version resource packs two parts into each 32-bit word, so a part has 16 bits and 65535
    // is the largest that fits.
    std::uint16_t numbers[4];
};

// Quotes, backslashes, comment marks and characters beyond ASCII are in the texts so that a slip
// in escaping on the way into the image changes a string and fails a test. The folder and blob
// rows differ in path alone.
const expected_image images[] = {
    {RES_CMAKE_LAUNCHER, u"Ex\"ample\\Co \u00a9", u"Prod \u4e2d\u6587 \U0001F600 {TEMP}", u"2.5.0.17",
     u"res_cmake_launcher.exe", {2, 5, 0, 17}},
    {RES_FROM_DIR, u"Q\"uote \\ \" /* x */ \u00e4", u"L\"\\x41\" int evil, // @x@ */", u"65535.0.1.2",
     u"app.exe", {65535, 0, 1, 2}},
    {RES_FROM_BLOB, u"Q\"uote \\ \" /* x */ \u00e4", u"L\"\\x41\" int evil, // @x@ */", u"65535.0.1.2",
     u"app.exe", {65535, 0, 1, 2}},
};

// Test names may hold letters, digits and underscores and must be unique, so the path itself
// cannot serve. Any path but the first two becomes "build_from_blob"; a further row in images
// needs its own branch here.
std::string name_of(const ::testing::TestParamInfo<expected_image>& info) {
    std::string path = info.param.path;
    if (path == RES_CMAKE_LAUNCHER) return "cmake_launcher";
    return path == RES_FROM_DIR ? "build_from_dir" : "build_from_blob";
}

// The search resumes one byte after the start of a match, so overlapping matches count too: "aa"
// is found twice in "aaa".
std::size_t count(const pe::bytes& haystack, const pe::bytes& needle) {
    std::size_t n = 0;
    for (auto it = haystack.begin();
         (it = std::search(it, haystack.end(), needle.begin(), needle.end())) != haystack.end(); ++it)
        ++n;
    return n;
}

// Low byte first whatever the host's order: u"A" becomes 41 00 00 00. The closing NUL keeps a
// longer text that merely begins with this one from matching.
pe::bytes utf16le_with_nul(std::u16string_view text) {
    pe::bytes out;
    for (char16_t unit : text) {
        out.push_back(static_cast<std::uint8_t>(unit & 0xff));
        out.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

// Reads and parses the file afresh for each test. data_ stays as the raw bytes for searches over
// the whole file, while image_ parses its own copy; it is a pointer because pe::image has no
// default constructor. A malformed image throws in SetUp and so fails the test.
class image_test : public ::testing::TestWithParam<expected_image> {
protected:
    void SetUp() override {
        data_ = pe::read_file(GetParam().path);
        image_ = std::make_unique<pe::image>(data_);
    }
    pe::bytes data_;
    std::unique_ptr<pe::image> image_;
};

TEST_P(image_test, image_settings) {
    const auto& h = image_->header();
    EXPECT_EQ(h.machine, 0x8664);
    EXPECT_EQ(h.magic, 0x20b);
    EXPECT_EQ(h.subsystem, 2);
    EXPECT_EQ(h.subsystem_major, 6);
    EXPECT_EQ(h.subsystem_minor, 0);
    EXPECT_EQ(h.os_major, 6);
    EXPECT_EQ(h.os_minor, 0);
    // The sum of high-entropy addresses (0x20), dynamic base (0x40), no-execute (0x100) and
    // terminal server aware (0x8000).
    EXPECT_EQ(h.dll_characteristics, 0x8160);
    EXPECT_EQ(h.stack_reserve, 0x968000u);
    EXPECT_EQ(h.stack_commit, 0x1000u);
    EXPECT_EQ(h.heap_reserve, 0x100000u);
    EXPECT_EQ(h.heap_commit, 0x1000u);
    EXPECT_EQ(h.timestamp, 0u) << "no link time in the image, so builds are reproducible";
}

// Relies on the reader having resolved long section names: ".debug_info" stands in the section
// header as "/N", which would not match the prefix.
bool has_debug_section(const pe::image& image) {
    const auto& names = image.section_names();
    return std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.starts_with(".debug"); });
}

TEST_P(image_test, stripped_of_symbols_and_debug_information) {
    EXPECT_FALSE(has_debug_section(*image_));
    EXPECT_EQ(image_->header().symbol_count, 0u);
    const auto& names = image_->section_names();
    // Guards the first check: an empty or misread list of names would also contain no debug
    // section.
    EXPECT_NE(std::find(names.begin(), names.end(), ".text"), names.end()) << "section names not read";
}

// The map is ordered by type, then id, so the expected keys must be listed ascending: icon image,
// icon group, version, manifest. The reader skips named entries and folds languages into one key,
// so neither would show here.
TEST_P(image_test, carries_exactly_the_four_resources) {
    std::vector<pe::resource_key> keys;
    for (const auto& [key, data] : image_->resources()) keys.push_back(key);
    const std::vector<pe::resource_key> expected = {{3, 1}, {14, 1}, {16, 1}, {24, 1}};
    EXPECT_EQ(keys, expected);
}

TEST_P(image_test, manifest) {
    const auto data = image_->resource(24, 1);
    ASSERT_TRUE(data);
    const std::string xml(data->begin(), data->end());
    EXPECT_TRUE(xml.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\""));
    // Each piece is looked up on its own, so the order of the elements and the space between them
    // are free, but the text inside a piece must match exactly. The longPathAware piece starts
    // after the tag's attributes, which may therefore vary.
    for (const char* needle : {
             R"(<assemblyIdentity type="win32" name="Mini" version="1.0.0.0"/>)",
             R"(<supportedOS Id="{e2011457-1546-43c5-a5fe-008deee3d3f0}"/>)",
             R"(<supportedOS Id="{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"/>)",
             R"(<supportedOS Id="{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"/>)",
             R"(<supportedOS Id="{1f676c76-80e1-4239-95bb-83d0f6d0da78}"/>)",
             R"(<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>)",
             ">true</longPathAware>",
             R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0" processorArchitecture="*" )"
             R"(publicKeyToken="6595b64144ccf1df" language="*"/>)",
             R"(<requestedExecutionLevel level="requireAdministrator" uiAccess="false"/>)"})
        EXPECT_NE(xml.find(needle), std::string::npos) << needle;
}

TEST_P(image_test, version_resource) {
    const auto& want = GetParam();
    const auto data = image_->resource(16, 1);
    ASSERT_TRUE(data);
    const pe::version_block root = pe::parse_version_block(*data, 0);
    EXPECT_EQ(root.key, u"VS_VERSION_INFO");
    // The fixed part is 13 words of 4 bytes; the size is asserted first because the checks below
    // read words up to index 10.
    ASSERT_EQ(root.value.size(), 52u);
    // Takes a word index, not a byte offset: fixed(10) reads bytes 40 to 43.
    const auto fixed = [&](std::size_t i) { return pe::u32(root.value, 4 * i); };
    EXPECT_EQ(fixed(0), 0xFEEF04BDu);
    const std::uint32_t ms = (std::uint32_t(want.numbers[0]) << 16) | want.numbers[1];
    const std::uint32_t ls = (std::uint32_t(want.numbers[2]) << 16) | want.numbers[3];
    EXPECT_EQ(fixed(2), ms);  // file version
    EXPECT_EQ(fixed(3), ls);
    EXPECT_EQ(fixed(4), ms);  // product version
    EXPECT_EQ(fixed(5), ls);
    EXPECT_EQ(fixed(6), 0x3fu);  // flags mask
    EXPECT_EQ(fixed(7), 0u);     // flags
    EXPECT_EQ(fixed(8), 4u);     // OS: Windows 32-bit API
    EXPECT_EQ(fixed(9), 1u);     // type: application
    EXPECT_EQ(fixed(10), 0u);    // subtype

    const auto* strings = root.child(u"StringFileInfo");
    ASSERT_TRUE(strings);
    ASSERT_EQ(strings->children.size(), 1u);
    const auto& table = strings->children[0];
    // Language 0x0409 and code page 0x04B0, which is 1200; the Translation value checked at the
    // end must name the same pair, as readers use it to find this table.
    EXPECT_EQ(table.key, u"040904B0");
    // Cuts at the last dot, "app.exe" to "app"; a name without a dot would stay whole.
    const std::u16string internal = want.file_name.substr(0, want.file_name.rfind(u'.'));
    const std::pair<std::u16string, std::u16string> entries[] = {
        {u"CompanyName", want.company},   {u"ProductName", want.product},
        {u"FileDescription", want.product}, {u"ProductVersion", want.version},
        {u"FileVersion", want.version},   {u"OriginalFilename", want.file_name},
        {u"InternalName", internal}};
    // With the lookups in the loop, the equal count shows that the table has no string beyond
    // these.
    EXPECT_EQ(table.children.size(), std::size(entries));
    for (const auto& [key, value] : entries) {
        const auto* entry = table.child(key);
        ASSERT_TRUE(entry) << std::string(key.begin(), key.end());
        // The flag also tells the parser to count the value's length in UTF-16 units instead of
        // bytes.
        EXPECT_TRUE(entry->text);
        EXPECT_EQ(entry->text_value(), value) << std::string(key.begin(), key.end());
    }

    const auto* vars = root.child(u"VarFileInfo");
    ASSERT_TRUE(vars);
    const auto* translation = vars->child(u"Translation");
    ASSERT_TRUE(translation);
    ASSERT_EQ(translation->value.size(), 4u);
    EXPECT_EQ(pe::u16(translation->value, 0), 0x409);
    EXPECT_EQ(pe::u16(translation->value, 2), 1200);
}

TEST_P(image_test, icon_group_names_the_png_image) {
    const auto group = image_->resource(14, 1);
    ASSERT_TRUE(group);
    // A 6-byte group header and one 14-byte entry, which starts at offset 6.
    ASSERT_EQ(group->size(), 6u + 14u);
    EXPECT_EQ(pe::u16(*group, 0), 0);  // reserved
    EXPECT_EQ(pe::u16(*group, 2), 1);  // icons
    EXPECT_EQ(pe::u16(*group, 4), 1);  // one entry
    // Width and height are one byte each and cannot hold 256, so the format writes it as 0.
    EXPECT_EQ((*group)[6], 0);         // width 256
    EXPECT_EQ((*group)[7], 0);         // height 256
    EXPECT_EQ(pe::u16(*group, 10), 1);   // planes
    EXPECT_EQ(pe::u16(*group, 12), 32);  // bits per pixel
    // The id links the group to the icon image resource, type 3, fetched next.
    EXPECT_EQ(pe::u16(*group, 18), 1);   // image id

    const auto icon = image_->resource(3, 1);
    ASSERT_TRUE(icon);
    EXPECT_EQ(pe::u32(*group, 14), icon->size());
    EXPECT_EQ(*icon, pe::read_file(RES_ICON));
    // The 8-byte signature and the 25-byte IHDR chunk, which covers every offset read below.
    ASSERT_GE(icon->size(), 33u);
    const std::uint8_t png_signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    EXPECT_TRUE(std::equal(std::begin(png_signature), std::end(png_signature), icon->begin()));
    // PNG stores numbers high byte first, unlike the rest of the image: 00 00 01 00 is 256.
    const auto be32 = [&](std::size_t at) {
        return (std::uint32_t((*icon)[at]) << 24) | (std::uint32_t((*icon)[at + 1]) << 16) |
               (std::uint32_t((*icon)[at + 2]) << 8) | (*icon)[at + 3];
    };
    // Width follows the signature (8), the chunk's length (4) and its type (4); height is the next
    // word.
    EXPECT_EQ(be32(16), 256u);
    EXPECT_EQ(be32(20), 256u);
    EXPECT_EQ((*icon)[24], 8);  // bits per channel
    EXPECT_EQ((*icon)[25], 6);  // RGBA
}

// The config object's u"" texts stand in the image as NUL-terminated UTF-16, like the version
// strings: each text is there at least twice (version resource and config object).
TEST_P(image_test, config_object_carries_the_same_texts) {
    const auto& want = GetParam();
    EXPECT_GE(count(data_, utf16le_with_nul(want.company)), 2u);
    EXPECT_GE(count(data_, utf16le_with_nul(want.product)), 3u);  // product name, description
    EXPECT_GE(count(data_, utf16le_with_nul(want.version)), 3u);  // file and product version
    // Unlike the other texts, the template has no place in the version resource, so one copy is
    // enough.
    EXPECT_GE(count(data_, utf16le_with_nul(u"{TEMP}\\ZEDA_{PID}_{TIME}")), 1u);
}

// Runs every image_test once for each row of images, with name_of supplying the last part of the
// test's name.
INSTANTIATE_TEST_SUITE_P(images, image_test, ::testing::ValuesIn(images), name_of);

// A missing manifest gives an empty string, so a caller's search fails as a plain test failure
// instead of reading an empty optional.
std::string manifest_of(const pe::image& image) {
    const auto data = image.resource(24, 1);
    return data ? std::string(data->begin(), data->end()) : std::string();
}

// --console changes the subsystem and nothing else of the image settings; --uac changes the
// execution level and nothing else of the manifest.
TEST(onefile_build, console_launcher_has_the_console_subsystem) {
    const pe::image console(pe::read_file(RES_CONSOLE_LAUNCHER));
    const pe::image windowed(pe::read_file(RES_FROM_DIR));
    const auto& h = console.header();
    const auto& w = windowed.header();
    EXPECT_EQ(h.subsystem, 3);
    EXPECT_EQ(h.subsystem_major, 6);
    EXPECT_EQ(h.subsystem_minor, 0);
    // Holds the header fields except subsystem, which must differ, and symbol_count. A field added
    // to pe::headers is compared only once it is listed here.
    const auto others = [](const pe::headers& x) {
        return std::tuple(x.machine, x.timestamp, x.magic, x.os_major, x.os_minor, x.subsystem_major,
                          x.subsystem_minor, x.dll_characteristics, x.stack_reserve, x.stack_commit,
                          x.heap_reserve, x.heap_commit);
    };
    EXPECT_EQ(others(h), others(w)) << "other image settings differ";
}

TEST(onefile_build, uac_sets_the_requested_execution_level) {
    const std::string base = manifest_of(pe::image(pe::read_file(RES_FROM_DIR)));
    const std::string admin = R"(level="requireAdministrator")";
    // Asserted because the loop passes the position found to replace, which throws when it is
    // npos.
    ASSERT_NE(base.find(admin), std::string::npos);
    const struct { const char* file; const char* level; } cases[] = {
        {"as-invoker.exe", "asInvoker"},
        {"highest-available.exe", "highestAvailable"},
        {"require-administrator.exe", "requireAdministrator"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const pe::image image(pe::read_file(std::string(RES_UAC_DIR) + "/" + c.file));
        std::string want = base;
        // Swaps the level alone and compares the whole manifest, so any other difference fails.
        // For requireAdministrator the expected text is base itself.
        want.replace(want.find(admin), admin.size(), std::string("level=\"") + c.level + "\"");
        EXPECT_EQ(manifest_of(image), want);
        EXPECT_EQ(image.header().subsystem, 2);
    }
    EXPECT_NE(manifest_of(pe::image(pe::read_file(RES_CONSOLE_LAUNCHER))).find(R"(level="asInvoker")"),
              std::string::npos);
}

// --debug-symbols keeps what the default strips; the same resources all the same.
TEST(onefile_build, debug_symbols_keeps_the_debug_information) {
    const pe::image kept(pe::read_file(RES_DEBUG_SYMBOLS));
    const pe::image stripped(pe::read_file(RES_FROM_DIR));
    EXPECT_TRUE(has_debug_section(kept));
    EXPECT_GT(kept.header().symbol_count, 0u);
    // Compares the keys and every byte of the data.
    EXPECT_TRUE(kept.resources() == stripped.resources());
}

// The flags of the image's written configuration block, found by its magic with state 1.
std::uint32_t written_flags(const pe::bytes& image) {
    const std::uint8_t magic[] = {'O', 'N', 'E', 'F', 'C', 'F', 'G', 0};
    for (auto it = image.begin(); (it = std::search(it, image.end(), std::begin(magic), std::end(magic))) != image.end();
         ++it) {
        const std::size_t at = static_cast<std::size_t>(it - image.begin());
        if (at + 68 <= image.size() && pe::u32(image, at + 20) == 1) return pe::u32(image, at + 64);
    }
    ADD_FAILURE() << "no written configuration block";
    return ~0u;
}

// --progress sets its flag and adds nothing else; --progress-image adds the picture, byte for
// byte, as RT_RCDATA 1, and the flag that says the launcher has it.
TEST(onefile_build, progress_picture_is_a_resource_of_its_own) {
    const pe::bytes plain = pe::read_file(RES_FROM_BLOB);
    const pe::bytes progress = pe::read_file(RES_PROGRESS_LAUNCHER);
    const pe::bytes picture = pe::read_file(RES_PROGRESS_PICTURE_LAUNCHER);
    EXPECT_EQ(written_flags(plain), 0u);
    EXPECT_EQ(written_flags(progress), 16u);
    EXPECT_EQ(written_flags(picture), 16u | 32u);
    const auto keys = [](const pe::bytes& data) {
        const pe::image image(data);
        std::vector<pe::resource_key> out;
        for (const auto& [key, bytes] : image.resources()) out.push_back(key);
        return out;
    };
    EXPECT_EQ(keys(progress), keys(plain));
    const std::vector<pe::resource_key> with_picture = {{3, 1}, {10, 1}, {14, 1}, {16, 1}, {24, 1}};
    EXPECT_EQ(keys(picture), with_picture);
    const pe::image picture_image(picture);
    const auto stored = picture_image.resource(10, 1);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(*stored == pe::read_file(RES_PROGRESS_PICTURE));
}

TEST(onefile_build, blob_gives_the_same_executable_as_the_folder) {
    const auto from_dir = pe::read_file(RES_FROM_DIR);
    const auto from_blob = pe::read_file(RES_FROM_BLOB);
    // Two empty files would compare equal and prove nothing.
    ASSERT_FALSE(from_dir.empty());
    // Whole files are compared, so anything that varies from build to build, such as a link time,
    // would fail here.
    EXPECT_TRUE(from_dir == from_blob);
}

}  // namespace

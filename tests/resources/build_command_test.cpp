// onefile build for the native target: the launcher it makes runs, a blob packed before gives
// the same bytes as the folder, and every refused input fails with one line, exit status 1 and
// no output file. The windows tree runs the same tests against onefile.exe under Wine, but for
// the runs of the native launchers it makes (a Windows program cannot start them).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/paths.h"
#include "support/process.h"

namespace fs = std::filesystem;

namespace {

// Reads raw bytes through istreambuf_iterator, so whitespace is kept. A file that cannot be opened
// gives an empty string, not an error; a caller comparing two files must first check that one of
// them is not empty.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces any existing content. The stream is a temporary, so it is flushed and closed when the
// statement ends and the tool started afterwards sees the whole file.
void write_all(const fs::path& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

// The first 33 bytes of a PNG: signature and IHDR (the build reads no further).
std::string png_head(std::uint32_t width, std::uint32_t height, int depth, int colour) {
    // The length 16 has to be given because the text contains zero bytes; without it the string
    // would end after the 8 signature bytes. The rest is the chunk length 13 and the chunk type.
    std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    // PNG numbers are big-endian, so the highest byte goes first: 256 becomes 00 00 01 00.
    for (std::uint32_t v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<char>((v >> shift) & 0xff));
    // After depth and colour come three zero bytes for compression, filter and interlace, then
    // four for the chunk's checksum: 16 + 8 + 9 = 33 bytes. The checksum is not computed, so
    // good.png below passes only as long as the build does not verify it.
    png += {static_cast<char>(depth), static_cast<char>(colour), 0, 0, 0, 0, 0, 0, 0};
    return png;
}

// The section names of an ELF64 little-endian file, from its section header table.
std::vector<std::string> elf_section_names(const std::string& elf) {
    // Reads a little-endian number of `size` bytes, from the last byte down so that each step
    // shifts the higher ones up: 34 12 gives 0x1234. A read beyond the end throws, which fails the
    // test instead of reading stray memory.
    const auto u = [&](std::size_t at, int size) {
        if (at + static_cast<std::size_t>(size) > elf.size()) throw std::runtime_error("ELF read past the end");
        std::uint64_t v = 0;
        for (int i = size - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(elf[at + i]);
        return static_cast<std::size_t>(v);
    };
    // The fifth byte, 2, marks the 64-bit class, on which the offsets below depend. The literal is
    // split because E is a hexadecimal digit and would otherwise be taken into the \x7f escape.
    if (elf.compare(0, 5, "\x7f" "ELF\x02") != 0) throw std::runtime_error("not an ELF64 file");
    // From the ELF header: the offset of the section header table, the size of one entry, the
    // number of entries, and the index of the section that holds the names.
    const std::size_t table = u(0x28, 8), entry = u(0x3a, 2), count = u(0x3c, 2), names = u(0x3e, 2);
    // 0x18 is the file offset field inside a 64-bit section header, so this is where the name
    // strings start in the file.
    const std::size_t strings = u(table + names * entry + 0x18, 8);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) {
        // The first four bytes of a section header are the name's offset within the string
        // section, not within the file.
        const std::size_t at = strings + u(table + i * entry, 4);
        // Checking the start is enough: std::string ends with a zero byte, so a name without its
        // own terminator stops at the end of the data.
        if (at >= elf.size()) throw std::runtime_error("ELF section name past the end");
        out.emplace_back(elf.c_str() + at);
    }
    return out;
}

class build_command : public ::testing::Test {
protected:
    void SetUp() override { dir_ = test::fresh_directory("onefile-build-test"); }
    // Runs after a failed ASSERT as well, so a test may return early without leaving its files
    // behind.
    void TearDown() override { fs::remove_all(dir_); }

    // onefile build, with no program on its PATH unless the test gives one: it needs none.
    test::run_result tool(std::vector<std::string> args, const test::run_options& options = {}) {
        args.insert(args.begin(), "build");
        test::run_options bare = options;
        if (!bare.env.count("PATH")) bare.env["PATH"] = "/nonexistent";
        return test::run_program(RES_TOOL, args, bare);
    }
    std::vector<std::string> from_folder(const fs::path& out) {
        return {RES_APP_DIR, "--entry", RES_ENTRY, "-o", out.string(), "--target", "native",
                "--sdk", RES_SDK};
    }

    fs::path dir_;
};

TEST_F(build_command, native_launcher_runs_its_application) {
    if (test::on_windows()) GTEST_SKIP() << "starts a native launcher, which a Windows program cannot";
    const fs::path out = dir_ / "app";
    const auto built = tool(from_folder(out));
    ASSERT_EQ(built.status, 0u) << built.err;
    EXPECT_EQ(built.err, "");
    const auto ran = test::run_program(out.string(), {"x", "y"});
    EXPECT_EQ(ran.status, 0u) << ran.err;
    EXPECT_EQ(ran.out, "resources entry ran with 3 arguments\n");
}

TEST_F(build_command, blob_gives_the_same_executable_as_the_folder) {
    const fs::path blob = dir_ / "app.blob";
    // Packed for the same target: a native blob says which files are programs.
    const auto packed = test::run_program(RES_TOOL, {"pack", RES_APP_DIR, "--entry", RES_ENTRY,
                                                     "-o", blob.string(), "--level", "5", "--target", "native"});
    ASSERT_EQ(packed.status, 0u) << packed.err;
    fs::create_directories(dir_ / "a");
    fs::create_directories(dir_ / "b");
    const std::vector<std::string> texts = {"--company", "C \"x\" \xc3\xa4", "--product", "P",
                                            "--version", "1.2.3.4"};
    auto args = from_folder(dir_ / "a" / "app");
    args.insert(args.end(), {"--level", "5"});
    args.insert(args.end(), texts.begin(), texts.end());
    ASSERT_EQ(tool(args).status, 0u);
    std::vector<std::string> blob_args = {"--blob", blob.string(), "-o", (dir_ / "b" / "app").string(),
                                          "--target", "native", "--sdk", RES_SDK};
    blob_args.insert(blob_args.end(), texts.begin(), texts.end());
    ASSERT_EQ(tool(blob_args).status, 0u);
    const std::string a = read_all(dir_ / "a" / "app"), b = read_all(dir_ / "b" / "app");
    ASSERT_FALSE(a.empty());
    EXPECT_TRUE(a == b) << "the two launchers differ";
}

// Stripped by default: no symbol table, no debug information; --debug-symbols keeps both.
TEST_F(build_command, strips_the_launcher_unless_asked_to_keep_debug_symbols) {
    const auto symbols_and_debug = [](const fs::path& launcher) {
        std::vector<std::string> kept;
        for (const std::string& name : elf_section_names(read_all(launcher)))
            if (name == ".symtab" || name.starts_with(".debug")) kept.push_back(name);
        return kept;
    };
    const fs::path stripped = dir_ / "stripped", debug = dir_ / "debug";
    ASSERT_EQ(tool(from_folder(stripped)).status, 0u);
    auto args = from_folder(debug);
    args.push_back("--debug-symbols");
    ASSERT_EQ(tool(args).status, 0u);
    EXPECT_EQ(symbols_and_debug(stripped), std::vector<std::string>{});
    const auto kept = symbols_and_debug(debug);
    EXPECT_NE(std::find(kept.begin(), kept.end(), ".symtab"), kept.end());
    EXPECT_NE(std::find(kept.begin(), kept.end(), ".debug_info"), kept.end());
    EXPECT_LT(fs::file_size(stripped), fs::file_size(debug));
    if (test::on_windows()) return;   // a native launcher does not start from a Windows program
    const auto ran = test::run_program(stripped.string(), {});
    EXPECT_EQ(ran.out, "resources entry ran with 1 arguments\n");
}

// The tool writes the executable itself: no compiler, linker or resource compiler on PATH.
TEST_F(build_command, needs_no_program_on_the_path) {
    const fs::path out = dir_ / "app";
    test::run_options options;
    options.env["PATH"] = "/nonexistent";
    const auto built = tool(from_folder(out), options);
    EXPECT_EQ(built.status, 0u) << built.err;
    if (test::on_windows()) return;   // a native launcher does not start from a Windows program
    const auto ran = test::run_program(out.string(), {"x"});
    EXPECT_EQ(ran.out, "resources entry ran with 2 arguments\n");
}

TEST_F(build_command, finds_the_sdk_through_the_environment) {
    const fs::path out = dir_ / "app";
    auto args = from_folder(out);
    // Drops the option and its value, which from_folder puts last, so the variable set below is
    // what names the SDK.
    args.resize(args.size() - 2);  // no --sdk
    test::run_options options;
    options.env["ONEFILE_SDK_NATIVE"] = RES_SDK;
    const auto built = tool(args, options);
    EXPECT_EQ(built.status, 0u) << built.err;
    EXPECT_TRUE(fs::exists(out));
}

// One row of the table below. The extra arguments come after a complete, valid command line, so
// each row needs to state just what makes it wrong.
struct refused_case {
    const char* name;
    std::vector<std::string> extra;   // added to a build from the folder
    const char* message;              // part of the one line on standard error
    // The default lets rows that need no special environment leave this member out.
    std::map<std::string, std::optional<std::string>> env = {};
};

TEST_F(build_command, refuses_bad_input_with_one_line_and_no_output) {
    write_all(dir_ / "text.png", "not a picture at all, just some text");
    write_all(dir_ / "small.png", png_head(48, 48, 8, 6));
    write_all(dir_ / "tall.png", png_head(256, 512, 8, 6));
    write_all(dir_ / "rgb.png", png_head(256, 256, 8, 2));
    write_all(dir_ / "deep.png", png_head(256, 256, 16, 6));
    write_all(dir_ / "good.png", png_head(256, 256, 8, 6));
    write_all(dir_ / "bad.blob", "QZX and then nothing useful");
    const std::string long_text(256, 'a');

    const refused_case cases[] = {
        {"missing sdk", {"--sdk", (dir_ / "nowhere").string()}, "no launcher SDK for native"},
        {"icon not a png", {"--icon", (dir_ / "text.png").string()}, "is not a PNG file"},
        {"icon missing", {"--icon", (dir_ / "absent.png").string()}, "cannot read"},
        {"icon 48x48", {"--icon", (dir_ / "small.png").string()}, "is 48x48 pixels; it must be 256x256"},
        {"icon 256x512", {"--icon", (dir_ / "tall.png").string()}, "it must be 256x256"},
        {"icon rgb", {"--icon", (dir_ / "rgb.png").string()}, "is not a 32-bit RGBA PNG"},
        {"icon 16 bit", {"--icon", (dir_ / "deep.png").string()}, "is not a 32-bit RGBA PNG"},
        {"version three numbers", {"--version", "1.2.3"}, "is not four numbers 0..65535"},
        {"version five numbers", {"--version", "1.2.3.4.5"}, "is not four numbers 0..65535"},
        {"version too big", {"--version", "1.2.3.65536"}, "is not four numbers 0..65535"},
        {"version empty part", {"--version", "1..2.3"}, "is not four numbers 0..65535"},
        {"version letters", {"--version", "1.2.3.4a"}, "is not four numbers 0..65535"},
        {"version sign", {"--version", "1.2.3.+4"}, "is not four numbers 0..65535"},
        {"version empty", {"--version", ""}, "is not four numbers 0..65535"},
        {"company too long", {"--company", long_text}, "a version resource holds at most 255"},
        {"product control character", {"--product", "a\tb"}, "contains a control character"},
        {"company line feed", {"--company", "a\nb"}, "contains a control character"},
        {"company c1 control", {"--company", "a\xc2\x85z"}, "contains a control character"},
#ifndef _WIN32
        // (A Windows command line is UTF-16: no argument of onefile.exe can be other than UTF-8.)
        {"product not utf-8", {"--product", "a\xff"}, "is not valid UTF-8"},
        {"product overlong utf-8", {"--product", "\xc0\xaf"}, "is not valid UTF-8"},
        {"product lone surrogate", {"--product", "\xed\xa0\x80"}, "is not valid UTF-8"},
#endif
        {"output directory missing", {"-o", (dir_ / "out" / "no" / "app").string()}, "does not exist"},
        {"template unknown placeholder", {"--unpack-dir", "{TEMP}\\{TMEP}"}, "uses the unknown placeholder {TMEP}"},
        {"template empty placeholder", {"--unpack-dir", "{TEMP}\\{}"}, "uses the unknown placeholder {}"},
        {"template unclosed", {"--unpack-dir", "{TEMP}\\x{PID"}, "has a '{' that is not closed"},
        {"template close alone", {"--unpack-dir", "{TEMP}\\x}"}, "has a '}' without '{'"},
        {"template nested", {"--unpack-dir", "{TE{MP}}"}, "opens a placeholder inside another"},
        {"template empty", {"--unpack-dir", ""}, "is empty"},
        {"cached template per start", {"--cached", "--unpack-dir", "{CACHE_DIR}\\x_{time}"},
         "uses {time}, which differs from start to start"},
        {"cached template pid", {"--cached", "--unpack-dir", "{TEMP}\\{PID}"}, "uses {PID}"},
        {"unknown execution level", {"--uac", "admin"}, "--uac must be as-invoker, highest-available or"},
        {"console and windowed", {"--windowed", "--console"}, "give either --console or --windowed"},
        {"unpack threads 0", {"--unpack-threads", "0"}, "--unpack-threads must be a number from 1 to 64 or auto"},
        {"unpack threads negative", {"--unpack-threads", "-2"}, "--unpack-threads must be a number from 1 to 64"},
        {"unpack threads 65", {"--unpack-threads", "65"}, "--unpack-threads must be a number from 1 to 64"},
        {"unpack threads text", {"--unpack-threads", "four"}, "not 'four'"},
        {"unpack threads empty", {"--unpack-threads="}, "--unpack-threads must be a number from 1 to 64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = dir_ / "out" / "app";
        fs::create_directories(out.parent_path());
        auto args = from_folder(out);
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        test::run_options options;
        options.env = c.env;
        const auto r = tool(args, options);
        EXPECT_EQ(r.status, 1u);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(r.err.starts_with("onefile: ")) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(fs::is_empty(out.parent_path())) << "something was left in the output directory";
    }

    // The blob is checked as well, and a good icon passes (natively it is only checked).
    const fs::path out = dir_ / "out" / "app";
    auto r = tool({"--blob", (dir_ / "bad.blob").string(), "-o", out.string(), "--target", "native",
                   "--sdk", RES_SDK});
    EXPECT_EQ(r.status, 1u);
    EXPECT_NE(r.err.find("has no payload header"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out));
    auto good = from_folder(out);
    good.insert(good.end(), {"--icon", (dir_ / "good.png").string(), "--version", "0.65535.00.1", "--unpack-threads", "auto"});
    r = tool(good);
    EXPECT_EQ(r.status, 0u) << r.err;
}

// The flags of a written configuration block (resources/config_block.h) in a product: the block
// is found by its magic with state 1.
std::uint32_t written_flags(const std::string& product) {
    for (std::size_t at = product.find(std::string("ONEFCFG\0", 8)); at != std::string::npos;
         at = product.find(std::string("ONEFCFG\0", 8), at + 1)) {
        const auto u32 = [&](std::size_t offset) {
            std::uint32_t v = 0;
            for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(product[at + offset + i]);
            return v;
        };
        if (at + 68 <= product.size() && u32(20) == 1) return u32(64);
    }
    throw std::runtime_error("no written configuration block");
}

// --progress reaches the configuration block; the picture of --progress-image is checked as the
// icon is, for either target, and carried only by a Windows launcher (natively it changes nothing).
TEST_F(build_command, progress_options_are_checked_and_reach_the_configuration_block) {
    write_all(dir_ / "text.png", "no picture");
    write_all(dir_ / "wide.png", png_head(1025, 768, 8, 6));
    write_all(dir_ / "high.png", png_head(1024, 769, 8, 2));
    write_all(dir_ / "deep.png", png_head(320, 200, 16, 6));
    write_all(dir_ / "grey.png", png_head(320, 200, 8, 0));
    write_all(dir_ / "palette.png", png_head(320, 200, 8, 3));
    write_all(dir_ / "empty.png", png_head(0, 200, 8, 6));
    write_all(dir_ / "largest.png", png_head(1024, 768, 8, 6));
    write_all(dir_ / "rgb.png", png_head(320, 200, 8, 2));
    const struct { const char* name; const char* file; const char* message; } refused[] = {
        {"not a png", "text.png", "the progress image '"},
        {"missing", "absent.png", "cannot read"},
        {"too wide", "wide.png", "is 1025x768 pixels; the window shows at most 1024x768"},
        {"too high", "high.png", "is 1024x769 pixels; the window shows at most 1024x768"},
        {"no pixels", "empty.png", "is 0x200 pixels"},
        {"16 bits", "deep.png", "is neither a 32-bit RGBA nor a 24-bit RGB PNG"},
        {"grey", "grey.png", "is neither a 32-bit RGBA nor a 24-bit RGB PNG"},
        {"palette", "palette.png", "is neither a 32-bit RGBA nor a 24-bit RGB PNG"},
    };
    const fs::path out = dir_ / "out" / "app";
    fs::create_directories(out.parent_path());
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        auto args = from_folder(out);
        args.insert(args.end(), {"--progress", "--progress-image", (dir_ / c.file).string()});
        const auto r = tool(args);
        EXPECT_EQ(r.status, 1u);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(fs::is_empty(out.parent_path())) << "something was left in the output directory";
    }
    auto alone = from_folder(out);
    alone.insert(alone.end(), {"--progress-image", (dir_ / "rgb.png").string()});
    const auto usage = tool(alone);
    EXPECT_EQ(usage.status, 2u);
    EXPECT_NE(usage.err.find("--progress-image needs --progress"), std::string::npos) << usage.err;

    const struct { const char* name; std::vector<std::string> extra; std::uint32_t flags; } built[] = {
        {"without", {}, 0},
        {"with --progress", {"--progress"}, 16},
        {"with the largest picture", {"--progress", "--progress-image", (dir_ / "largest.png").string()}, 16},
        {"with a 24-bit picture", {"--progress", "--progress-image", (dir_ / "rgb.png").string()}, 16},
        {"cached, with --progress", {"--progress", "--cached"}, 16 | 1},
    };
    for (const auto& c : built) {
        SCOPED_TRACE(c.name);
        auto args = from_folder(out);
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const auto r = tool(args);
        ASSERT_EQ(r.status, 0u) << r.err;
        EXPECT_EQ(written_flags(read_all(out)), c.flags);
    }
}

// What the launcher would expand at every start is checked at build time: a template that no
// start could use, or that would put the tree anywhere but in a folder of its own below the
// place it names, is refused with one line naming the text, and nothing is written.
TEST_F(build_command, refuses_unpack_directories_the_launcher_cannot_use) {
    const std::string long_name(4082, 'x');   // after "{TEMP}\\": 4083 units of literal text
    struct template_case {
        const char* name;
        std::vector<std::string> extra;
        const char* target;
        const char* message;   // null: the template passes
    };
    const template_case cases[] = {
        // Longer than the launcher's paths; placeholders do not count, the literal text does.
#ifndef _WIN32
        // (A Windows command line holds at most 32,767 units.)
        {"40,000 units", {"--unpack-dir", "{TEMP}\\" + std::string(40000, 'x')}, "native",
         "holds 40001 UTF-16 units of its own text; the launcher's paths leave room for 4083"},
#endif
        {"one unit over the room for .onefile-run", {"--unpack-dir", "{TEMP}\\x" + long_name}, "native",
         "holds 4084 UTF-16 units"},
        {"the last unit that fits", {"--unpack-dir", "{TEMP}\\" + long_name}, "native", nullptr},
        {"a cached tree needs room for its staging name", {"--cached", "--unpack-dir", "{TEMP}\\" + long_name},
         "native", "leave room for 4019"},
        {"long placeholder names are no literal text",
         {"--unpack-dir", "{TEMP}\\" + std::string(4000, 'x') + "{PRODUCT_VERSION}{PRODUCT_VERSION}"}, "native", nullptr},
        // Relative: the launcher would take it below whatever folder it is started in.
        {"relative", {"--unpack-dir", "relative_{PID}"}, "native", "the unpack template 'relative_{PID}' is relative"},
        {"relative for windows", {"--unpack-dir", "x\\{PID}"}, "windows", "is relative: it must begin with {TEMP}"},
        {"a text placeholder first", {"--unpack-dir", "{PRODUCT}\\x"}, "native", "is relative"},
        {"drive without a separator", {"--unpack-dir", "C:x_{PID}"}, "windows", "is relative"},
        {"a drive natively", {"--unpack-dir", "C:\\x_{PID}"}, "native", "begins with a drive, which natively is no root"},
        {"UNC without a share", {"--unpack-dir", "\\\\server"}, "windows", "does not name a server and a share"},
        {"UNC with an empty server", {"--unpack-dir", "\\\\\\share\\x"}, "windows", "does not name a server and a share"},
        {"a drive", {"--unpack-dir", "c:/x_{PID}"}, "windows", nullptr},
        {"a root", {"--unpack-dir", "\\x_{PID}"}, "native", nullptr},
        {"a UNC start", {"--unpack-dir", "\\\\server\\share\\x_{PID}"}, "windows", nullptr},
        {"beside the program", {"--unpack-dir", "{program}.d"}, "native", nullptr},
        {"the program's base name", {"--unpack-dir", "{PROGRAM_BASE}_{PID}"}, "native", nullptr},
        {"the program's folder", {"--unpack-dir", "{PROGRAM_DIR}\\run_{PID}"}, "native", nullptr},
        {"home", {"--unpack-dir", "{HOME}\\.app_{RANDOM}"}, "native", nullptr},
        // "." and "..": '\\' and '/' both separate.
        {"climbing out of TEMP", {"--unpack-dir", "{TEMP}\\..\\..\\x"}, "native", "has a '..' component"},
        {"climbing with slashes", {"--unpack-dir", "{TEMP}/x/../../y_{PID}"}, "windows", "has a '..' component"},
        {"a dot component", {"--unpack-dir", "{TEMP}\\.\\x_{PID}"}, "native", "has a '.' component"},
        {"a device path", {"--unpack-dir", "\\\\.\\pipe\\x"}, "windows", "has a '.' component"},
        {"dots inside a name are a name", {"--unpack-dir", "{TEMP}\\..x..\\{PID}.."}, "native", nullptr},
        // The texts that the template inserts.
        {"product climbing out of the cache", {"--cached", "--product", "..\\..\\.."}, "native",
         "--product '..\\..\\..' cannot be one folder name in the unpack directory: it contains '\\'"},
        {"product with a slash", {"--cached", "--product", "a/b"}, "windows", "--product 'a/b' cannot be one folder name"},
        {"company as a parent", {"--cached", "--company", ".."}, "native",
         "--company '..' cannot be one folder name in the unpack directory: '..' names the folder above"},
        {"company as the same folder", {"--cached", "--company", "."}, "native", "'.' names the folder it stands in"},
        {"an empty product", {"--cached", "--product", ""}, "native", "an empty name leaves the folder out"},
        {"product as a device", {"--cached", "--product", "Con.app"}, "windows", "Windows takes 'Con.app' for a device"},
        {"a device name is a name natively", {"--cached", "--product", "Con.app"}, "native", nullptr},
        {"product with a trailing blank", {"--cached", "--product", "My App "}, "windows",
         "Windows drops the dot or blank at the end"},
        {"product with a trailing dot natively", {"--cached", "--product", "My App."}, "native", nullptr},
        {"product with a tab", {"--unpack-dir", "{TEMP}\\{PRODUCT}_{PID}", "--product", "a\tb"}, "native",
         "contains a control character"},
        {"two texts make '..'", {"--unpack-dir", "{TEMP}\\{COMPANY}{PRODUCT}", "--company", ".", "--product", "."},
         "native", "--company '.' and --product '.' cannot be part of the folder name '{COMPANY}{PRODUCT}' in the "
                   "unpack directory: it would be '..'"},
        {"a text with literal dots", {"--unpack-dir", "{TEMP}\\.{product}", "--product", "."}, "native", "it would be '..'"},
        {"a text with a run token is no whole name", {"--unpack-dir", "{TEMP}\\{PRODUCT}{PID}", "--product", "."},
         "native", nullptr},
        {"a text where the template does not use it", {"--product", "..\\..", "--company", "CON"}, "windows", nullptr},
        {"the version", {"--cached", "--unpack-dir", "{TEMP}\\{file_version}\\{Product_Version}", "--version", "1.2.3.4"},
         "native", nullptr},
        // The e2e launchers' templates.
        {"e2e fixed", {"--unpack-dir", "{TEMP}\\ZEDA_fixed"}, "native", nullptr},
        {"e2e cached", {"--cached", "--unpack-dir", "{TEMP}\\cache\\{COMPANY}\\{PRODUCT}\\{VERSION}"}, "windows", nullptr},
        {"e2e per run", {"--unpack-dir", "{TEMP}\\ZEDA_{PID}_{TIME}"}, "windows", nullptr},
    };
    const fs::path blob = dir_ / "app.blob";
    const auto packed = test::run_program(RES_TOOL, {"pack", RES_APP_DIR, "--entry", RES_ENTRY, "-o", blob.string()});
    ASSERT_EQ(packed.status, 0u) << packed.err;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = dir_ / "out" / "app";
        fs::create_directories(out.parent_path());
        const bool native = std::string(c.target) == "native";
        // A windows launcher cannot be linked here: its build passes the template check when it
        // goes on to look for its SDK.
        std::vector<std::string> args = {"--blob", blob.string(), "-o", out.string(), "--target", c.target,
                                         "--sdk", native ? RES_SDK : (dir_ / "no-sdk").string()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const auto r = tool(args);
        if (c.message == nullptr && native) {
            EXPECT_EQ(r.status, 0u) << r.err;
            fs::remove(out);
        } else {
            EXPECT_EQ(r.status, 1u);
            EXPECT_NE(r.err.find(c.message ? c.message : "no launcher SDK for windows"), std::string::npos) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
        EXPECT_TRUE(fs::is_empty(out.parent_path())) << "something was left in the output directory";
    }
}

// A cached native launcher's payload is checked by the native rules: names that only Windows
// refuses are carried.
TEST_F(build_command, cached_native_launcher_carries_names_windows_refuses) {
    if (test::on_windows()) GTEST_SKIP() << "starts a native launcher, which a Windows program cannot";
    const fs::path app = dir_ / "app";
    fs::create_directories(app);
    fs::copy_file(fs::path(RES_APP_DIR) / RES_ENTRY, app / RES_ENTRY);
    write_all(app / "Readme", "1");
    write_all(app / "README", "2");
    write_all(app / "a<b", "3");
    const fs::path out = dir_ / "cached";
    const auto built = tool({app.string(), "--entry", RES_ENTRY, "-o", out.string(), "--target", "native",
                             "--sdk", RES_SDK, "--cached", "--cache-verify", "--unpack-dir", "{TEMP}\\cache"});
    ASSERT_EQ(built.status, 0u) << built.err;
    test::run_options options;
    options.env = {{"TMPDIR", dir_.string()}, {"ORBALT_ONEFILE_PARENT", std::nullopt}};
    const auto ran = test::run_program(out.string(), {}, options);
    EXPECT_EQ(ran.status, 0u) << ran.err;
    EXPECT_NE(ran.out.find("resources entry ran with 1 arguments"), std::string::npos) << ran.out;
}

// Little-endian bytes into `image` at `at`.
void put(std::string& image, std::size_t at, std::uint64_t value, int width) {
    // Overwrites in place and never grows the string, so the image must already reach at + width.
    // Value 0x8664 with width 2 writes 64 86.
    for (int i = 0; i < width; ++i) image[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// The headers of a PE image with no sections and no directories: machine, characteristics and
// subsystem as given.
std::string pe_image(std::uint16_t machine, std::uint16_t characteristics, std::uint16_t subsystem = 0) {
    std::string image(0x40 + 24 + 240, '\0');
    image[0] = 'M', image[1] = 'Z';
    put(image, 0x3C, 0x40, 4);
    image.replace(0x40, 4, std::string("PE\0\0", 4));
    put(image, 0x44, machine, 2);
    put(image, 0x40 + 20, 240, 2);
    put(image, 0x40 + 22, characteristics, 2);
    put(image, 0x58, 0x20B, 2);
    put(image, 0x58 + 68, subsystem, 2);
    put(image, 0x58 + 108, 16, 4);
    return image;
}

// An ELF header of a shared object (or of `type`) for `machine`, without sections.
std::string elf_image(std::uint16_t machine, std::uint16_t type = 3) {
    std::string image(64, '\0');
    image.replace(0, 7, "\x7f" "ELF\x02\x01\x01");
    put(image, 16, type, 2);
    put(image, 18, machine, 2);
    return image;
}

// The entry must be a library of the target's machine that exports run_code; the build stops
// before it compiles anything. Libraries it needs that are neither in the folder nor the system's
// give a warning.
TEST_F(build_command, entry_that_is_no_library_for_the_target_is_refused) {
    struct entry_case {
        const char* name;
        const char* target;
        std::string content;   // empty: copy RES_NO_RUN_CODE
        const char* message;
    };
    // Most rows fail one step later than a plain text file would: right format but wrong machine,
    // right machine but not a library, a library but no run_code. In elf_image, 183 is AArch64 and
    // 62 is x86-64.
    const entry_case cases[] = {
        {"text file for native", "native", "just some text\n", "is not an ELF shared library"},
        {"text file for windows", "windows", "just some text\n", "is not a Windows DLL (it has no PE header)"},
        {"ELF for AArch64", "native", elf_image(183), "is a library for AArch64, not for x86-64"},
        {"ELF given for windows", "windows", elf_image(62), "is not a Windows DLL (it has no PE header)"},
        {"32-bit DLL", "windows", pe_image(0x14C, 0x2102), "is a DLL for x86 (32-bit), not for x86-64"},
        {"ARM64 DLL", "windows", pe_image(0xAA64, 0x2022), "is a DLL for ARM64, not for x86-64"},
        {"program instead of a DLL", "windows", pe_image(0x8664, 0x0022), "is a Windows program, not a DLL"},
        {"DLL without run_code", "windows", pe_image(0x8664, 0x2022), "does not export run_code"},
        {"library without run_code", "native", "", "does not export run_code"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path app = dir_ / "app";
        // The folder is made anew for each row, because copy_file throws if main.lib is still
        // there from the row before.
        fs::remove_all(app);
        fs::create_directories(app);
        if (c.content.empty()) fs::copy_file(RES_NO_RUN_CODE, app / "main.lib");
        else write_all(app / "main.lib", c.content);
        const fs::path out = dir_ / "out" / "app";
        fs::create_directories(out.parent_path());
        const auto r = tool({app.string(), "--entry", "./main.lib", "-o", out.string(), "--target", c.target,
                             "--sdk", RES_SDK});
        EXPECT_EQ(r.status, 1u);
        // The whole output is compared, so this also proves that it is one line and that the entry
        // is named as it was typed, with its "./".
        EXPECT_EQ(r.err, std::string("onefile: the entry './main.lib' ") + c.message + "\n");
        EXPECT_TRUE(fs::is_empty(out.parent_path())) << "something was left in the output directory";
    }

    const fs::path app = dir_ / "needs";
    fs::create_directories(app);
    fs::copy_file(RES_NEEDS_GONE, app / "needs_gone.so");
    const fs::path out = dir_ / "needs_gone";
    const auto r = tool({app.string(), "--entry", "needs_gone.so", "-o", out.string(), "--target", "native",
                         "--sdk", RES_SDK});
    // A missing dependency is only a warning: the build succeeds, and the one line on standard
    // error is that warning.
    EXPECT_EQ(r.status, 0u) << r.err;
    EXPECT_NE(r.err.find("warning: the entry 'needs_gone.so' needs gone.so, which the application folder does not hold"),
              std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // Any library will do under this name, even one without run_code, since it is the entry that
    // must export it.
    fs::copy_file(RES_NO_RUN_CODE, app / "gone.so");   // carried: nothing to say
    const auto again = tool({app.string(), "--entry", "needs_gone.so", "-o", out.string(), "--target", "native",
                             "--sdk", RES_SDK});
    EXPECT_EQ(again.status, 0u) << again.err;
    EXPECT_EQ(again.err, "");
}

// --exec: the program must be a file of the folder and a program of the target; the build stops
// before anything is packed.
TEST_F(build_command, exec_refuses_what_is_no_program_of_the_target) {
    struct program_case {
        const char* name;
        const char* target;
        const char* exec;
        std::string content;   // written as app/main.bin unless empty
        const char* message;   // after "onefile: the program '<exec>' "
    };
    const program_case cases[] = {
        {"missing", "native", "absent", "x", "is not in '"},
        {"a folder", "native", "sub", "x", "is a folder, not a program"},
        {"outside the folder", "native", "../main.bin", "x", "has a '.' or '..' component"},
        {"empty", "native", "main.bin", std::string("\0", 0), "is empty"},
        {"text", "native", "main.bin", "just text\n", "is neither an ELF program nor a script (starting with '#!')"},
        {"ELF for AArch64", "native", "main.bin", elf_image(183, 2), "is an ELF program for AArch64, not for x86-64"},
        {"object file", "native", "main.bin", elf_image(62, 1), "is an ELF object file, not a program"},
        {"shared library", "native", "main.bin", "", "is a shared library, not a program"},
        {"ELF for windows", "windows", "main.bin", elf_image(62, 2), "is no Windows program (it has no PE header)"},
        {"DLL", "windows", "main.bin", pe_image(0x8664, 0x2022, 2), "is a DLL, not a program"},
        {"ARM64 program", "windows", "main.bin", pe_image(0xAA64, 0x0022, 3), "is a Windows program for ARM64, not for x86-64"},
        {"driver", "windows", "main.bin", pe_image(0x8664, 0x0022, 1), "is a program for the subsystem 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path app = dir_ / "app";
        fs::remove_all(app);
        fs::create_directories(app / "sub");
        write_all(app / "sub" / "keep", "x");
        if (std::string(c.name) == "shared library") fs::copy_file(RES_NO_RUN_CODE, app / "main.bin");
        else if (c.content.size() > 0 || std::string(c.name) == "empty") write_all(app / "main.bin", c.content);
        const fs::path out = dir_ / "out" / "app";
        fs::create_directories(out.parent_path());
        const auto r = tool({app.string(), "--exec", c.exec, "-o", out.string(), "--target", c.target, "--sdk", RES_SDK});
        EXPECT_EQ(r.status, 1u);
        const std::string prefix = std::string("onefile: the program '") + c.exec + "' ";
        EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(fs::is_empty(out.parent_path())) << "something was left in the output directory";
    }
}

// A script and a system program shipped with --exec: the script, not executable in the folder,
// is one once unpacked; fixed arguments come first; a blob packed with --exec gives the same
// launcher; onefile list says what the launcher runs.
TEST_F(build_command, exec_launchers_run_their_program_and_say_so) {
    if (test::on_windows()) GTEST_SKIP() << "starts a native launcher, which a Windows program cannot";
    const fs::path app = dir_ / "app";
    fs::create_directories(app / "bin");
    write_all(app / "bin" / "hello.sh", "#!/bin/sh\necho \"script: $# [$1] [$2] [$3] in $(basename \"$(dirname \"$0\")\")\"\nexit 9\n");
    fs::permissions(app / "bin" / "hello.sh", fs::perms::owner_read | fs::perms::owner_write);
    write_all(app / "data.txt", "data");
    const fs::path out = dir_ / "hello";
    const auto built = tool({app.string(), "--exec", "bin/hello.sh", "--exec-arg", "{UNPACK_DIR}\\data.txt", "-o",
                             out.string(), "--target", "native", "--sdk", RES_SDK});
    ASSERT_EQ(built.status, 0u) << built.err;
    EXPECT_EQ(built.err, "");
    test::run_options o;
    o.env["TMPDIR"] = dir_.string();
    const auto ran = test::run_program(out.string(), {"two words", ""}, o);
    EXPECT_EQ(ran.status, 9u) << ran.out << ran.err;
    EXPECT_TRUE(std::regex_search(ran.out, std::regex("^script: 3 \\[/.*/ZEDA_[0-9]+_[0-9]+/data\\.txt\\] \\[two words\\] \\[\\] in bin\n$")))
        << ran.out;

    const auto listed = test::run_program(RES_TOOL, {"list", out.string()});
    EXPECT_EQ(listed.status, 0u) << listed.err;
    EXPECT_EQ(listed.out, std::to_string(fs::file_size(app / "bin" / "hello.sh")) + "\tbin\\hello.sh\t(program)\n4\tdata.txt\n");
    EXPECT_EQ(listed.err, "runs: the program 'bin\\hello.sh' with the fixed arguments \"{UNPACK_DIR}\\data.txt\", "
                          "then the user's\nchecksum: verified\n");
    const auto wrong_target = test::run_program(RES_TOOL, {"list", out.string(), "--target", "windows"});
    EXPECT_EQ(wrong_target.status, 2u);
    EXPECT_NE(wrong_target.err.find("is a launcher for native, not for windows"), std::string::npos) << wrong_target.err;

    // The same from a blob packed with --exec; a blob that starts with another record, or whose
    // first record is not marked as a program, is refused.
    const fs::path blob = dir_ / "hello.blob";
    ASSERT_EQ(test::run_program(RES_TOOL, {"pack", app.string(), "--exec", "bin/hello.sh", "-o", blob.string(),
                                           "--target", "native"}).status, 0u);
    const fs::path from_blob = dir_ / "from-blob";
    const auto again = tool({"--blob", blob.string(), "--exec", "bin\\hello.sh", "--exec-arg", "{UNPACK_DIR}\\data.txt",
                             "-o", from_blob.string(), "--target", "native", "--sdk", RES_SDK});
    ASSERT_EQ(again.status, 0u) << again.err;
    EXPECT_TRUE(read_all(from_blob) == read_all(out)) << "the blob gave another launcher";
    const fs::path entry_blob = dir_ / "entry.blob";
    ASSERT_EQ(test::run_program(RES_TOOL, {"pack", app.string(), "--entry", "bin/hello.sh", "-o", entry_blob.string(),
                                           "--target", "native"}).status, 0u);
    struct blob_case {
        fs::path blob;
        const char* exec;
        const char* message;
    };
    for (const blob_case& c : {blob_case{blob, "data.txt", "the blob starts with 'bin\\hello.sh', not with the program 'data.txt'"},
                               blob_case{entry_blob, "bin/hello.sh", "is not marked as a program in the blob"}}) {
        const fs::path refused = dir_ / "refused";
        const auto r = tool({"--blob", c.blob.string(), "--exec", c.exec, "-o", refused.string(), "--target", "native",
                             "--sdk", RES_SDK});
        EXPECT_EQ(r.status, 1u);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(refused));
    }

    // A system program as it is (a position-independent executable).
    fs::create_directories(dir_ / "sys");
    fs::copy_file("/bin/true", dir_ / "sys" / "true");
    const fs::path sys = dir_ / "true";
    const auto built_sys = tool({(dir_ / "sys").string(), "--exec", "true", "-o", sys.string(), "--target", "native",
                                 "--sdk", RES_SDK});
    ASSERT_EQ(built_sys.status, 0u) << built_sys.err;
    EXPECT_EQ(test::run_program(sys.string(), {}, o).status, 0u);
}

// The fixed arguments are templates the launcher can expand; {UNPACK_DIR} belongs there and
// never in the unpack template.
TEST_F(build_command, exec_arguments_and_templates_are_checked) {
    const fs::path app = dir_ / "app";
    fs::create_directories(app);
    write_all(app / "run.sh", "#!/bin/sh\n");
    const fs::path out = dir_ / "out";
    struct template_case {
        std::vector<std::string> options;
        const char* message;
    };
    const template_case cases[] = {
        {{"--exec-arg", "{NOPE}"}, "the program's argument '{NOPE}' uses the unknown placeholder {NOPE}"},
        {{"--exec-arg", "a}b"}, "has a '}' without '{'"},
        {{"--exec-arg", std::string("a\x1f" "b")}, "holds the control character U+001F"},
        {{"--unpack-dir", "{TEMP}\\x{UNPACK_DIR}"}, "uses {UNPACK_DIR}, the unpack directory that it makes itself"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = {app.string(), "--exec", "run.sh", "-o", out.string(), "--target", "native",
                                         "--sdk", RES_SDK};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto r = tool(args);
        EXPECT_EQ(r.status, 1u);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(fs::exists(out));
    }
    // An entry launcher says what it calls.
    const fs::path entry_launcher = dir_ / "entry-launcher";
    ASSERT_EQ(tool(from_folder(entry_launcher)).status, 0u);
    const auto listed = test::run_program(RES_TOOL, {"list", entry_launcher.string()});
    EXPECT_EQ(listed.status, 0u) << listed.err;
    EXPECT_EQ(listed.err.rfind(std::string("runs: run_code of the entry library '") + RES_ENTRY + "'\n", 0), 0u)
        << listed.err;
}

// The prebuilt launcher that a product is written from: missing, of another SDK version, cut
// short, no launcher, or a product already; and an SDK of another version. One line naming the
// file and what is wrong, status 1, no output.
TEST_F(build_command, a_bad_prebuilt_launcher_leaves_no_output) {
    const fs::path product = dir_ / "product";
    ASSERT_EQ(tool(from_folder(product)).status, 0u);
    const std::string good = read_all(fs::path(RES_SDK) / "launcher");
    std::string other_version = good;
    // The reserved block: its magic, layout 1 and 64 bytes in use (the header alone).
    const auto block = other_version.find(std::string("ONEFCFG\0\1\0\0\0\x40\0\0\0", 16));
    ASSERT_NE(block, std::string::npos);
    other_version.replace(block + 32, 5, "9.9.9");
    const struct {
        const char* name;
        std::optional<std::string> launcher;   // the SDK's stripped prebuilt; nullopt: none
        const char* sdk_txt;                   // its sdk.txt; null: as built
        const char* message;
    } cases[] = {
        {"missing", std::nullopt, nullptr, "has no launcher"},
        {"another version", other_version, nullptr, "is a prebuilt launcher of version 9.9.9, this onefile of"},
        {"cut short", good.substr(0, good.size() / 2), nullptr, "launcher'"},
        {"no executable", std::string("not an executable at all"), nullptr, "is no native (ELF) executable"},
        {"a product", read_all(product), nullptr, "is a product already"},
        {"an SDK of another version", good, "target=native\nversion=1.0.0\n", "is of version 1.0.0, this onefile of"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path sdk = dir_ / "sdk";
        fs::remove_all(sdk);
        fs::copy(RES_SDK, sdk, fs::copy_options::recursive);
        if (c.launcher) write_all(sdk / "launcher", *c.launcher);
        else fs::remove(sdk / "launcher");
        if (c.sdk_txt) write_all(sdk / "sdk.txt", c.sdk_txt);
        const fs::path out = dir_ / "out" / "app";
        fs::create_directories(out.parent_path());
        auto args = from_folder(out);
        args.back() = sdk.string();
        const auto r = tool(args);
        EXPECT_EQ(r.status, 1u);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(fs::is_empty(out.parent_path()));
    }
}

TEST_F(build_command, usage_errors_give_status_2) {
    const std::vector<std::vector<std::string>> cases = {
        {"--target", "macos", RES_APP_DIR, "--entry", RES_ENTRY, "-o", "x"},
        {RES_APP_DIR, "-o", "x"},                                           // no --entry
        {RES_APP_DIR, "--entry", RES_ENTRY},                                // no -o
        {"--blob", "b", RES_APP_DIR, "-o", "x"},                            // both inputs
        {"--blob", "b", "--level", "3", "-o", "x"},                         // level with a blob
        {"--level", "three", RES_APP_DIR, "--entry", RES_ENTRY, "-o", "x"},
        {"--bogus", RES_APP_DIR, "--entry", RES_ENTRY, "-o", "x"},
        {"--sign-cert", "c.pem", RES_APP_DIR, "--entry", RES_ENTRY, "-o", "x"},   // no key
        {"--timestamp-url", "u", RES_APP_DIR, "--entry", RES_ENTRY, "-o", "x"},   // nothing to sign
        {"--target", "native", "--sign-cert", "c", "--sign-key", "k", RES_APP_DIR, "--entry", RES_ENTRY,
         "-o", "x"},                                                          // ELF is not signed
        {RES_APP_DIR, "--entry", RES_ENTRY, "--exec", RES_ENTRY, "-o", "x"},  // both kinds of start
        {RES_APP_DIR, "--entry", RES_ENTRY, "--exec-arg", "a", "-o", "x"},    // an argument for no program
    };
    for (const auto& args : cases) {
        const auto r = tool(args);
        EXPECT_EQ(r.status, 2u) << args[0] << ": " << r.err;
        EXPECT_NE(r.err.find("usage: onefile build"), std::string::npos) << r.err;
    }
}

}  // namespace

namespace {

// A launcher's tree below XDG_CACHE_HOME after one run: the folders of the default template.
std::vector<fs::path> cached_trees(const fs::path& cache) {
    // A tree is recognised by its marker file, and the folder holding the marker is returned. The
    // iterator throws if `cache` does not exist, so a launcher must have run first, and clearing
    // must leave the root in place.
    std::vector<fs::path> trees;
    for (auto& entry : fs::recursive_directory_iterator(cache))
        if (entry.path().filename() == ".onefile-cache") trees.push_back(entry.path().parent_path());
    // Directory order is unspecified; sorting lets the test address the trees by index.
    std::sort(trees.begin(), trees.end());
    return trees;
}

}  // namespace

TEST_F(build_command, cached_launchers_keep_a_tree_per_build_that_onefile_cache_shows_and_clears) {
    if (test::on_windows()) GTEST_SKIP() << "starts a native launcher, which a Windows program cannot";
    // Placeholders in any case pass, as the launcher matches them.
    const fs::path out = dir_ / "cached";
    auto args = from_folder(out);
    args.insert(args.end(), {"--cached", "--product", "Cached One"});
    auto built = tool(args);
    ASSERT_EQ(built.status, 0u) << built.err;
    const fs::path other = dir_ / "cached-other";
    args = from_folder(other);
    args.insert(args.end(), {"--cached", "--cache-verify", "--product", "Cached Two", "--unpack-dir",
                             "{cache_dir}\\mine\\{Product}"});
    built = tool(args);
    ASSERT_EQ(built.status, 0u) << built.err;

    const fs::path cache = dir_ / "xdg";
    test::run_options options;
    options.env = {{"XDG_CACHE_HOME", cache.string()}, {"ORBALT_ONEFILE_PARENT", std::nullopt}};
    for (const fs::path& launcher : {out, out, other}) {
        const auto ran = test::run_program(launcher.string(), {"x"}, options);
        EXPECT_EQ(ran.status, 0u) << ran.err;
        EXPECT_NE(ran.out.find("resources entry ran with 2 arguments"), std::string::npos) << ran.out;
    }
    const auto trees = cached_trees(cache);
    ASSERT_EQ(trees.size(), 2u);
    EXPECT_EQ(trees[0].parent_path(), cache / "Orbalt" / "Cached One" / "3.0.0.0");
    EXPECT_EQ(trees[1].parent_path(), cache / "mine" / "Cached Two");
    EXPECT_EQ(trees[0].filename().string().size(), 32u);
    EXPECT_EQ(trees[0].filename(), trees[1].filename());   // the same payload, the same identity

    auto listed = test::run_program(RES_TOOL, {"cache", "list"}, options);
    EXPECT_EQ(listed.status, 0u) << listed.err;
    EXPECT_NE(listed.out.find("Cached One 3.0.0.0"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("Cached Two 3.0.0.0"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("2 trees, "), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find(" MB"), std::string::npos) << listed.out;

    auto cleared = test::run_program(RES_TOOL, {"cache", "clear", "--product", "Cached Two"}, options);
    EXPECT_EQ(cleared.status, 0u) << cleared.err;
    EXPECT_NE(cleared.out.find("removed 1 tree, "), std::string::npos) << cleared.out;
    EXPECT_EQ(cached_trees(cache), std::vector<fs::path>{trees[0]});
    cleared = test::run_program(RES_TOOL, {"cache", "clear"}, options);
    EXPECT_NE(cleared.out.find("removed 1 tree, "), std::string::npos) << cleared.out;
    EXPECT_TRUE(cached_trees(cache).empty());
    listed = test::run_program(RES_TOOL, {"cache", "list", "--root", (dir_ / "absent").string()}, options);
    EXPECT_EQ(listed.status, 0u);
    EXPECT_NE(listed.out.find("0 trees, 0.0 MB"), std::string::npos) << listed.out;
}

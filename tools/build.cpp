// onefile build: links a payload blob (packed here from a folder, or given) into a launcher
// executable for Windows or for the native POSIX build.
//
// The launcher library comes from an SDK directory that the project's build gathers in each
// build tree (<tree>/sdk): libonefile_core.a, entry.o, libzstd.a, manifest.xml, icon.png and
// sdk.txt (compilers, link flags and libraries). One build configuration produces both the
// config object (the build-time texts as u"" literals) and, for Windows, the resource script,
// so the texts that the launcher inserts and the ones that Windows shows always agree.
//
// Everything is generated in a private temporary directory with fixed file names, compiled
// with that directory as working directory and relative names, and linked to a temporary name
// next to the output; the output appears only once it is complete. The same options therefore
// give the same bytes whether the blob is packed here or was packed before.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tools/cli.h"
#include "tools/names.h"
#include "tools/onefile.h"

extern char** environ;

namespace onefile {
namespace {

namespace fs = std::filesystem;

constexpr const char* build_usage =
    "usage: onefile build APP_DIR --entry REL_PATH -o OUT [options]\n"
    "       onefile build --blob BLOB -o OUT [options]\n"
    "\n"
    "Links the application (packed from APP_DIR, or the blob made by 'onefile pack') into a\n"
    "launcher executable.\n"
    "\n"
    "  --target windows|native  the executable's platform; default windows\n"
    "  --company TEXT           company name; default \"Orbalt\"\n"
    "  --product TEXT           product name; default \"Orbalt Onefile\"\n"
    "  --version A.B.C.D        file and product version, four numbers 0..65535; default 3.0.0.0\n"
    "  --icon PNG               256x256 32-bit PNG; default the SDK's icon.png\n"
    "  --level N                zstd level for packing APP_DIR (see 'onefile pack')\n"
    "  --threads N              compression threads for packing APP_DIR\n"
    "  --follow-links           follow symbolic links while packing APP_DIR\n"
    "  --sdk DIR                the launcher SDK; default $ONEFILE_SDK_WINDOWS or\n"
    "                           $ONEFILE_SDK_NATIVE, else <source>/build/<target>/sdk\n";

constexpr std::string_view default_company = "Orbalt";
constexpr std::string_view default_product = "Orbalt Onefile";
constexpr std::string_view default_version = "3.0.0.0";
constexpr std::u16string_view default_unpack_template = u"{TEMP}\\ZEDA_{PID}_{TIME}";
constexpr std::size_t version_text_limit = 255;   // units of one version-resource string

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// ---------------------------------------------------------------------------------------------
// Texts

// UTF-8 (as given on the command line) to UTF-16; malformed input is an error.
std::u16string utf16_from_utf8(std::string_view what, std::string_view text) {
    std::optional<std::u16string> units = utf8_to_utf16(text);
    if (!units) throw error(std::string(what) + " is not valid UTF-8");
    return *units;
}

// A text for a version-resource string: at most 255 units, no NUL or control characters.
std::u16string version_text(std::string_view what, std::string_view text) {
    std::u16string units = utf16_from_utf8(what, text);
    if (units.size() > version_text_limit)
        throw error(std::string(what) + " is " + std::to_string(units.size()) +
                    " characters long; a version resource holds at most " +
                    std::to_string(version_text_limit));
    for (char16_t unit : units)
        if (unit < 0x20 || (unit >= 0x7F && unit <= 0x9F))
            throw error(std::string(what) + " contains a control character");
    return units;
}

// Four numbers 0..65535 separated by dots, digits only.
std::array<unsigned, 4> parse_version(const std::string& text) {
    std::array<unsigned, 4> numbers{};
    std::size_t part = 0, digits = 0;
    unsigned long value = 0;
    const auto bad = [&] {
        return error("version '" + text + "' is not four numbers 0..65535 (A.B.C.D)");
    };
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.') {
            if (digits == 0 || part == 4) throw bad();
            numbers[part++] = static_cast<unsigned>(value);
            value = 0;
            digits = 0;
        } else if (text[i] >= '0' && text[i] <= '9') {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            if (++digits > 5 || value > 65535) throw bad();
        } else {
            throw bad();
        }
    }
    if (part != 4) throw bad();
    return numbers;
}

// Every unit as \xHHHH: valid in a C++ u"" literal and in an RC L"" string, and nothing in the
// text can end the literal or reach the surrounding source.
std::string escaped(std::u16string_view units) {
    std::string out;
    char buffer[8];
    for (char16_t unit : units) {
        std::snprintf(buffer, sizeof buffer, "\\x%04X", static_cast<unsigned>(unit));
        out += buffer;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// The build configuration and the files generated from it

struct build_config {
    std::u16string company, product, version;   // version as given, "A.B.C.D"
    std::array<unsigned, 4> version_numbers{};
    std::u16string original_filename;           // the output's file name
    std::u16string unpack_template{default_unpack_template};
};

std::string config_source(const build_config& config) {
    std::ostringstream out;
    out << "// Build-time texts of this launcher, generated by onefile build.\n"
        << "extern \"C\" const char16_t onefile_company[] = u\"" << escaped(config.company) << "\";\n"
        << "extern \"C\" const char16_t onefile_product[] = u\"" << escaped(config.product) << "\";\n"
        << "extern \"C\" const char16_t onefile_version[] = u\"" << escaped(config.version) << "\";\n"
        << "extern \"C\" const char16_t onefile_unpack_template[] = u\""
        << escaped(config.unpack_template) << "\";\n";
    return out.str();
}

std::u16string without_extension(std::u16string_view name) {
    const auto dot = name.rfind(u'.');
    return std::u16string(dot == std::u16string_view::npos || dot == 0 ? name : name.substr(0, dot));
}

// Manifest (24/1), version (16/1), group icon (14/1) naming icon image (3/1). The icon image is
// the PNG itself and the group entry is written out, so the ids are exactly 1 and 1.
std::string resource_script(const build_config& config, std::uintmax_t png_size) {
    const auto& v = config.version_numbers;
    const std::string numbers = std::to_string(v[0]) + "," + std::to_string(v[1]) + "," +
                                std::to_string(v[2]) + "," + std::to_string(v[3]);
    const auto value = [](const char* key, std::u16string_view text) {
        return std::string("      VALUE \"") + key + "\", L\"" + escaped(text) + "\"\n";
    };
    std::ostringstream out;
    out << "// Resources of this launcher, generated by onefile build.\n"
        << "LANGUAGE 9, 1\n"
        << "1 24 \"manifest.xml\"\n"
        << "1 3 \"icon.png\"\n"
        << "1 14\n"
        << "BEGIN\n"
        << "  0, 1, 1,                      // reserved, type icon, one image\n"
        << "  0, 0, 1, 32, " << png_size << "L, 1    // 256x256, 1 plane, 32 bpp, size, id 1\n"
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
        << value("CompanyName", config.company)
        << value("ProductName", config.product)
        << value("FileDescription", config.product)
        << value("ProductVersion", config.version)
        << value("FileVersion", config.version)
        << value("OriginalFilename", config.original_filename)
        << value("InternalName", without_extension(config.original_filename))
        << "    END\n"
        << "  END\n"
        << "  BLOCK \"VarFileInfo\"\n"
        << "  BEGIN\n"
        << "    VALUE \"Translation\", 0x409, 1200\n"
        << "  END\n"
        << "END\n";
    return out.str();
}

std::string blob_source(bool windows) {
    std::string out = windows ? ".section .rdata,\"dr\"\n" : ".section .rodata\n";
    out +=
        ".globl onefile_payload\n"
        ".globl onefile_payload_size\n"
        ".balign 16\n"
        "onefile_payload:\n"
        ".incbin \"payload.bin\"\n"
        "onefile_payload_end:\n"
        ".balign 8\n"
        "onefile_payload_size:\n"
        ".quad onefile_payload_end - onefile_payload\n";
    if (!windows) out += ".section .note.GNU-stack,\"\",@progbits\n";
    return out;
}

// ---------------------------------------------------------------------------------------------
// Files

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw error("cannot read " + quoted(path));
    std::ostringstream data;
    data << in.rdbuf();
    if (in.bad()) throw error("cannot read " + quoted(path));
    return data.str();
}

void write_file(const fs::path& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    if (!out) throw error("cannot write " + quoted(path));
}

std::uint32_t be32(const std::string& data, std::size_t at) {
    return (std::uint32_t(static_cast<unsigned char>(data[at])) << 24) |
           (std::uint32_t(static_cast<unsigned char>(data[at + 1])) << 16) |
           (std::uint32_t(static_cast<unsigned char>(data[at + 2])) << 8) |
           std::uint32_t(static_cast<unsigned char>(data[at + 3]));
}

// The icon must be a PNG of 256x256 pixels, 8-bit RGBA (32 bits per pixel).
std::string read_icon(const fs::path& path) {
    std::string png = read_file(path);
    static constexpr std::string_view signature("\x89PNG\r\n\x1a\n", 8);
    if (png.size() < 33 || std::string_view(png).substr(0, 8) != signature ||
        be32(png, 8) != 13 || png.compare(12, 4, "IHDR") != 0)
        throw error("icon " + quoted(path) + " is not a PNG file");
    const std::uint32_t width = be32(png, 16), height = be32(png, 20);
    const int depth = static_cast<unsigned char>(png[24]), colour = static_cast<unsigned char>(png[25]);
    if (width != 256 || height != 256)
        throw error("icon " + quoted(path) + " is " + std::to_string(width) + "x" +
                    std::to_string(height) + " pixels; it must be 256x256");
    if (depth != 8 || colour != 6)
        throw error("icon " + quoted(path) + " is not a 32-bit RGBA PNG (8 bits, colour type 6)");
    return png;
}

// A blob made by onefile pack: the header, the end byte and the length trailer.
void check_blob(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw error("cannot read blob " + quoted(path));
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec || size < 12) throw error("blob " + quoted(path) + " is too short to be a payload blob");
    char head[3] = {};
    unsigned char tail[9] = {};
    in.read(head, 3);
    in.seekg(static_cast<std::streamoff>(size - 9));
    in.read(reinterpret_cast<char*>(tail), 9);
    if (!in) throw error("cannot read blob " + quoted(path));
    if (head[0] != 'Q' || head[1] != 'Z' || head[2] != 'Y')
        throw error("blob " + quoted(path) + " has no payload header (\"QZY\")");
    std::uint64_t length = 0;
    for (int i = 7; i >= 0; --i) length = (length << 8) | tail[1 + i];
    if (tail[0] != 0 || length != size - 8)
        throw error("blob " + quoted(path) + " has no valid end byte and length trailer");
}

// A private directory below the system's temporary folder, removed with everything in it.
class temporary_directory {
public:
    temporary_directory() {
        std::string pattern = (fs::temp_directory_path() / "onefile-build-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw error("cannot create a temporary directory: " + std::string(std::strerror(errno)));
        path_ = pattern;
    }
    ~temporary_directory() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    temporary_directory(const temporary_directory&) = delete;
    temporary_directory& operator=(const temporary_directory&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The output under a temporary name in its own directory; renamed into place by commit().
class pending_output {
public:
    explicit pending_output(const fs::path& output) : output_(fs::absolute(output)) {
        temp_ = output_;
        temp_ += ".partial-" + std::to_string(::getpid());
    }
    ~pending_output() {
        std::error_code ec;
        if (!committed_) fs::remove(temp_, ec);
    }
    pending_output(const pending_output&) = delete;
    pending_output& operator=(const pending_output&) = delete;
    const fs::path& path() const { return temp_; }
    void commit() {
        std::error_code ec;
        fs::rename(temp_, output_, ec);
        if (ec) throw error("cannot write " + quoted(output_) + ": " + ec.message());
        committed_ = true;
    }

private:
    fs::path output_, temp_;
    bool committed_ = false;
};

// ---------------------------------------------------------------------------------------------
// The SDK and the toolchain

struct sdk_info {
    fs::path dir;
    std::string target, cxx, windres;
    std::vector<std::string> link_options, libraries;
};

fs::path default_sdk(const std::string& target) {
    if (const char* env = std::getenv(target == "windows" ? "ONEFILE_SDK_WINDOWS" : "ONEFILE_SDK_NATIVE");
        env && *env)
        return env;
    // This file lives in <source>/tools.
    return fs::path(__FILE__).parent_path().parent_path() / "build" / target / "sdk";
}

sdk_info load_sdk(const fs::path& dir, const std::string& target) {
    const fs::path file = dir / "sdk.txt";
    if (!fs::is_regular_file(file))
        throw error("no launcher SDK for " + target + " at " + quoted(dir) +
                    " (build the project's " + target + " tree, or give --sdk DIR)");
    sdk_info sdk;
    sdk.dir = dir;
    std::istringstream lines(read_file(file));
    for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "target") sdk.target = value;
        else if (key == "cxx") sdk.cxx = value;
        else if (key == "windres") sdk.windres = value;
        else if (key == "link" && value.starts_with("SHELL:")) {
            // CMake's grouped form: the words in order, separated by blanks.
            std::istringstream words(value.substr(6));
            for (std::string word; words >> word;) sdk.link_options.push_back(word);
        } else if (key == "link") sdk.link_options.push_back(value);
        else if (key == "lib") sdk.libraries.push_back(value);
    }
    if (sdk.target != target)
        throw error("the SDK at " + quoted(dir) + " is for '" + sdk.target + "', not for '" + target + "'");
    if (sdk.cxx.empty() || (target == "windows" && sdk.windres.empty()))
        throw error("the SDK's " + quoted(file) + " names no compiler");
    for (const char* name : {"libonefile_core.a", "entry.o", "libzstd.a", "icon.png", "manifest.xml"})
        if (!fs::is_regular_file(dir / name))
            throw error("the SDK at " + quoted(dir) + " has no " + name + " (rebuild the project)");
    return sdk;
}

// A program found as the shell would find it: a path as given, a bare name along PATH.
std::optional<fs::path> find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        if (::access(name.c_str(), X_OK) == 0) return fs::path(name);
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "";
    while (true) {
        const auto colon = dirs.find(':');
        const std::string dir(dirs.substr(0, colon));
        const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate)) return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        dirs.remove_prefix(colon + 1);
    }
}

fs::path require_program(const std::string& name) {
    if (auto found = find_program(name)) return *found;
    throw error("compiler '" + name + "' not found on PATH (run scripts/setup to install the toolchain)");
}

// Runs a program in `cwd` and waits; its output goes to this process's streams.
void run(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd,
         const std::string& step) {
    std::vector<char*> argv;
    std::string program_text = program.string();
    argv.push_back(program_text.data());
    std::vector<std::string> copies(args);
    for (auto& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 29))
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
#else
#error "posix_spawn_file_actions_addchdir_np is needed"
#endif
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program_text.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw error("cannot run '" + program_text + "': " + std::strerror(rc));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) throw error("cannot wait for '" + program_text + "'");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw error(step + " failed (" + program.filename().string() +
                    (WIFEXITED(status) ? " exit status " + std::to_string(WEXITSTATUS(status))
                                       : std::string(" ended by a signal")) + ")");
}

// ---------------------------------------------------------------------------------------------
// The command

struct build_request {
    std::optional<std::string> app_dir, entry, blob, output, sdk;
    std::string target = "windows";
    std::string company{default_company}, product{default_product}, version{default_version};
    std::optional<std::string> icon;
    std::optional<int> level, threads;
    bool follow_links = false;
};

build_request parse(const std::vector<std::string>& args, bool& help) {
    build_request r;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-h" || arg == "--help") {
            help = true;
            return r;
        }
        if (auto v = option_value(args, i, "--entry")) r.entry = *v;
        else if (auto v = option_value(args, i, "--blob")) r.blob = *v;
        else if (auto v = option_value(args, i, "-o")) r.output = *v;
        else if (auto v = option_value(args, i, "--output")) r.output = *v;
        else if (auto v = option_value(args, i, "--target")) r.target = *v;
        else if (auto v = option_value(args, i, "--company")) r.company = *v;
        else if (auto v = option_value(args, i, "--product")) r.product = *v;
        else if (auto v = option_value(args, i, "--version")) r.version = *v;
        else if (auto v = option_value(args, i, "--icon")) r.icon = *v;
        else if (auto v = option_value(args, i, "--sdk")) r.sdk = *v;
        else if (auto v = option_value(args, i, "--level")) r.level = parse_int("--level", *v);
        else if (auto v = option_value(args, i, "--threads")) r.threads = parse_int("--threads", *v);
        else if (arg == "--follow-links") r.follow_links = true;
        else if (arg.size() > 1 && arg[0] == '-') throw usage_error("unknown option '" + arg + "'");
        else if (!r.app_dir) r.app_dir = arg;
        else throw usage_error("more than one APP_DIR: '" + *r.app_dir + "' and '" + arg + "'");
    }
    if (r.blob && r.app_dir) throw usage_error("give either APP_DIR or --blob, not both");
    if (!r.blob && !r.app_dir) throw usage_error("APP_DIR or --blob BLOB is missing");
    if (r.app_dir && !r.entry) throw usage_error("--entry is missing");
    if (r.blob && (r.entry || r.level || r.threads || r.follow_links))
        throw usage_error("--entry, --level, --threads and --follow-links pack APP_DIR; with --blob "
                          "the blob is already packed");
    if (!r.output) throw usage_error("-o OUT is missing");
    if (r.target != "windows" && r.target != "native")
        throw usage_error("--target must be windows or native, not '" + r.target + "'");
    return r;
}

int build(const build_request& r) {
    const bool windows = r.target == "windows";
    const fs::path output = *r.output;

    // Everything that can be checked is checked before anything is packed or compiled.
    build_config config;
    config.company = version_text("the company name", r.company);
    config.product = version_text("the product name", r.product);
    config.version_numbers = parse_version(r.version);
    config.version = utf16_from_utf8("the version", r.version);
    if (output.filename().empty()) throw error("output " + quoted(output) + " names no file");
    if (const fs::path parent = fs::absolute(output).parent_path(); !fs::is_directory(parent))
        throw error("the output directory " + quoted(parent) + " does not exist");
    config.original_filename = version_text("the output file name", output.filename().string());

    const sdk_info sdk = load_sdk(r.sdk ? fs::path(*r.sdk) : default_sdk(r.target), r.target);
    const fs::path cxx = require_program(sdk.cxx);
    const fs::path windres = windows ? require_program(sdk.windres) : fs::path();
    const std::string png = windows ? read_icon(r.icon ? fs::path(*r.icon) : sdk.dir / "icon.png")
                                    : std::string();
    if (!windows && r.icon) read_icon(*r.icon);  // checked all the same; no resources natively
    if (r.blob) check_blob(*r.blob);

    const fs::path sdk_dir = fs::absolute(sdk.dir);
    temporary_directory temp;
    const fs::path& work = temp.path();

    if (r.blob) {
        fs::create_symlink(fs::absolute(*r.blob), work / "payload.bin");
    } else {
        pack_options pack_opts;
        pack_opts.app_dir = *r.app_dir;
        pack_opts.entry = *r.entry;
        pack_opts.output = work / "payload.bin";
        pack_opts.level = r.level.value_or(0);
        pack_opts.threads = r.threads.value_or(0);
        pack_opts.follow_links = r.follow_links;
        pack_opts.progress = ::isatty(2) != 0;
        pack(pack_opts);
    }

    write_file(work / "payload.S", blob_source(windows));
    write_file(work / "config.cpp", config_source(config));
    std::vector<std::string> objects = {(sdk_dir / "entry.o").string(), "config.o", "payload.o"};
    run(cxx, {"-c", "payload.S", "-o", "payload.o"}, work, "assembling the payload");
    run(cxx, {"-std=c++20", "-O2", "-c", "config.cpp", "-o", "config.o"}, work,
        "compiling the build configuration");
    if (windows) {
        write_file(work / "icon.png", png);
        fs::copy_file(sdk_dir / "manifest.xml", work / "manifest.xml");
        write_file(work / "resources.rc", resource_script(config, png.size()));
        run(windres, {"-O", "coff", "-c", "65001", "-i", "resources.rc", "-o", "resources.o"}, work,
            "compiling the resources");
        objects.push_back("resources.o");
    }

    pending_output out(output);
    std::vector<std::string> link = {"-o", out.path().string()};
    link.insert(link.end(), objects.begin(), objects.end());
    link.push_back((sdk_dir / "libonefile_core.a").string());
    link.push_back((sdk_dir / "libzstd.a").string());
    link.insert(link.end(), sdk.link_options.begin(), sdk.link_options.end());
    if (windows) link.push_back("-Wl,--no-insert-timestamp");
    link.insert(link.end(), sdk.libraries.begin(), sdk.libraries.end());
    run(cxx, link, work, "linking the launcher");
    out.commit();
    return 0;
}

}  // namespace

int command_build(const std::vector<std::string>& args) {
    return run_command(build_usage, [&] {
        bool help = false;
        const build_request request = parse(args, help);
        if (help) {
            std::fputs(build_usage, stdout);
            return 0;
        }
        return build(request);
    });
}

}  // namespace onefile

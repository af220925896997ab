// onefile build: links a payload blob (packed here from a folder, or given) into a launcher
// executable for Windows or for the native POSIX build.
//
// The launcher library comes from an SDK (toolchain.h). One build configuration produces both
// the config object (the build-time texts as u"" literals) and, for Windows, the resource
// script (generate.h), so the texts that the launcher inserts and the ones that Windows shows
// always agree.
//
// Everything is generated in a private temporary directory with fixed file names, compiled
// with that directory as working directory and relative names, and linked to a temporary name
// next to the output; the output appears only once it is complete. The same options therefore
// give the same bytes whether the blob is packed here or was packed before.

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tools/cli.h"
#include "tools/files.h"
#include "tools/generate.h"
#include "tools/onefile.h"
#include "tools/toolchain.h"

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
    "  --no-checksum            pack APP_DIR without the content checksum (see 'onefile pack')\n"
    "  --sdk DIR                the launcher SDK; default $ONEFILE_SDK_WINDOWS or\n"
    "                           $ONEFILE_SDK_NATIVE, else <source>/build/<target>/sdk\n";

constexpr std::string_view default_company = "Orbalt";
constexpr std::string_view default_product = "Orbalt Onefile";
constexpr std::string_view default_version = "3.0.0.0";

struct build_request {
    std::optional<std::string> app_dir, entry, blob, output, sdk;
    std::string target = "windows";
    std::string company{default_company}, product{default_product}, version{default_version};
    std::optional<std::string> icon;
    std::optional<int> level, threads;
    bool follow_links = false;
    bool no_checksum = false;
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
        else if (arg == "--no-checksum") r.no_checksum = true;
        else if (arg.size() > 1 && arg[0] == '-') throw usage_error("unknown option '" + arg + "'");
        else if (!r.app_dir) r.app_dir = arg;
        else throw usage_error("more than one APP_DIR: '" + *r.app_dir + "' and '" + arg + "'");
    }
    if (r.blob && r.app_dir) throw usage_error("give either APP_DIR or --blob, not both");
    if (!r.blob && !r.app_dir) throw usage_error("APP_DIR or --blob BLOB is missing");
    if (r.app_dir && !r.entry) throw usage_error("--entry is missing");
    if (r.blob && (r.entry || r.level || r.threads || r.follow_links || r.no_checksum))
        throw usage_error("--entry, --level, --threads, --follow-links and --no-checksum pack APP_DIR; "
                          "with --blob the blob is already packed");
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
    // A blob is checked whole, as onefile list checks it.
    if (r.blob) list_records(*r.blob, [](const record_info&) {});

    const fs::path sdk_dir = fs::absolute(sdk.dir);
    temporary_directory temp("onefile-build");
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
        pack_opts.checksum = !r.no_checksum;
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

    // The linker writes the output under a temporary name and runs in `work`.
    atomic_output out(fs::absolute(output));
    std::vector<std::string> link = {"-o", out.hand_over().string()};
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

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

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "tools/cache.h"
#include "tools/cli.h"
#include "tools/entry_check.h"
#include "tools/files.h"
#include "tools/generate.h"
#include "tools/onefile.h"
#include "tools/sign.h"
#include "tools/toolchain.h"
#include "tools/unpack_template.h"

namespace onefile {
namespace {

namespace fs = std::filesystem;

// The defaults quoted here are plain text. They repeat the constants below and the initial values
// in build_request, so a changed default has to be changed in both places or the help no longer
// matches what parse produces.
constexpr const char* build_usage =
    "usage: onefile build APP_DIR --entry REL_PATH -o OUT [options]\n"
    "       onefile build --blob BLOB -o OUT [options]\n"
    "\n"
    "Links the application (packed from APP_DIR, or the blob made by 'onefile pack') into a\n"
    "launcher executable.\n"
    "\n"
    "  --entry REL_PATH         the entry library inside APP_DIR (exports run_code)\n"
    "  -o, --output OUT         the executable to write; it appears only when complete\n"
    "  --blob BLOB              link this payload instead of packing APP_DIR\n"
    "  --target windows|native  the executable's platform; default windows\n"
    "  --company TEXT           company name; default \"Orbalt\"\n"
    "  --product TEXT           product name; default \"Orbalt Onefile\"\n"
    "  --version A.B.C.D        file and product version, four numbers 0..65535; default 3.0.0.0\n"
    "  --icon PNG               256x256 32-bit PNG; default the SDK's icon.png\n"
    "  --unpack-dir TEMPLATE    where the application is unpacked, with {NAME} placeholders;\n"
    "                           default \"{TEMP}\\ZEDA_{PID}_{TIME}\", with --cached\n"
    "                           \"{CACHE_DIR}\\{COMPANY}\\{PRODUCT}\\{VERSION}\"\n"
    "  --cached                 keep the unpacked tree (below the template, named by the\n"
    "                           payload's identity) and run from it at later starts\n"
    "  --cache-verify           with --cached: check every file's size at each start\n"
    "  --windowed               GUI-subsystem launcher, no console of its own; the default\n"
    "  --console                console-subsystem launcher: holds the console it was started\n"
    "                           from and shares it with the application (windows only)\n"
    "  --uac LEVEL              the manifest's requested execution level: as-invoker,\n"
    "                           highest-available or require-administrator; default\n"
    "                           require-administrator (windows only)\n"
    "  --sign-cert CERT         sign the output with osslsigncode: the certificate (PEM or DER);\n"
    "                           default unsigned (windows only; needs osslsigncode on PATH)\n"
    "  --sign-key KEY           the certificate's private key (PEM or DER), needed with --sign-cert\n"
    "  --sign-pass-file F       the key's password, read from F; default none (key not encrypted)\n"
    "  --timestamp-url URL      an RFC 3161 timestamp server for the signature; default none\n"
    "  --level N                zstd level for packing APP_DIR (see 'onefile pack'); default 12\n"
    "  --threads N              compression threads for packing APP_DIR; default one per core\n"
    "  --follow-links           follow symbolic links while packing APP_DIR; default off\n"
    "  --unpack-threads N|auto  the launcher writes its files with N threads (1..64; auto: one\n"
    "                           per processor, at most 8); default 1, no thread of its own\n"
    "  --no-checksum            pack APP_DIR without the content checksum (see 'onefile pack')\n"
    "  --debug-symbols          keep the symbols and debug information of the launcher and its\n"
    "                           runtime; default stripped\n"
    "  --sdk DIR                the launcher SDK; default $ONEFILE_SDK_WINDOWS or\n"
    "                           $ONEFILE_SDK_NATIVE, else the one beside the tool:\n"
    "                           <prefix>/lib/onefile/sdk/<target> when installed in <prefix>/bin,\n"
    "                           <build>/<target>/sdk when run from <build>/native\n";

// These pass through the same conversions and checks in build as texts given on the command line,
// so a new default must also satisfy version_text and parse_version.
constexpr std::string_view default_company = "Orbalt";
constexpr std::string_view default_product = "Orbalt Onefile";
constexpr std::string_view default_version = "3.0.0.0";

// --uac values and the manifest's requestedExecutionLevel for each.
constexpr std::pair<std::string_view, std::string_view> execution_levels[] = {
    {"as-invoker", "asInvoker"},
    {"highest-available", "highestAvailable"},
    {"require-administrator", "requireAdministrator"},
};
// The exact text searched for in the SDK's manifest, quotes and spelling included. If the SDK
// comes to ship another level or writes the attribute differently, manifest_with_level refuses it
// until this constant follows.
constexpr std::string_view sdk_execution_level = R"(level="requireAdministrator")";

// Holds the command line after parse has checked how the options fit together; build reads it and
// changes nothing in it. The optional members keep "not given" apart from any value, which parse
// needs to refuse, for instance, --level together with --blob, and which lets build choose
// defaults that depend on other options.
struct build_request {
    std::optional<std::string> app_dir, entry, blob, output, sdk;
    std::string target = "windows";
    std::string company{default_company}, product{default_product}, version{default_version};
    std::optional<std::string> icon;
    std::optional<int> level, threads;
    int unpack_threads = 1;   // 0: auto
    bool follow_links = false;
    bool debug_symbols = false;
    bool cached = false, cache_verify = false;
    std::optional<std::string> unpack_dir;
    // Both flags are kept so that parse can refuse the pair. After that only console matters:
    // build reads it for Windows targets, and windowed merely states the default.
    bool console = false, windowed = false;
    // A view, not a copy: it may point only at text that lives as long as the program, such as
    // this literal or the entries of execution_levels.
    std::string_view execution_level = "requireAdministrator";
    std::optional<std::string> sign_cert, sign_key, sign_pass_file, timestamp_url;
    bool no_checksum = false;
};

std::string_view execution_level(const std::string& uac) {
    // The result views a literal in the table and never the argument, so it stays valid after the
    // command line's strings are gone. The comparison is exact, so "As-Invoker" is refused.
    for (const auto& [name, level] : execution_levels)
        if (uac == name) return level;
    throw error("--uac must be as-invoker, highest-available or require-administrator, not '" +
                      uac + "'");
}

// --unpack-threads: 1..64, or "auto" (0 in the launcher's configuration).
int unpack_threads(const std::string& text) {
    // 0 is taken by "auto", which is why the range check below refuses a typed 0 instead of
    // quietly turning it into the automatic choice.
    if (text == "auto") return 0;
    int value = 0;
    // from_chars stops at the first character that is not a digit, so the end has to be compared
    // as well: "8x" yields 8 but ends one character early and is refused. "-3" parses and then
    // fails the lower bound, and a number too large for int reports its failure in ec.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 1 ||
        value > max_unpack_threads)
        throw error("--unpack-threads must be a number from 1 to " + std::to_string(max_unpack_threads) +
                    " or auto, not '" + text + "'");
    return value;
}

// The SDK's manifest with the requested execution level; the rest stays as it is.
std::string manifest_with_level(const fs::path& sdk_manifest, std::string_view level) {
    std::string xml = read_file(sdk_manifest);
    // Exactly one occurrence is required. With none, the requested level would silently be lost;
    // with several, replacing the first would leave a manifest that contradicts itself. The second
    // search starts one character after the first hit so that it cannot find the same place again.
    const auto at = xml.find(sdk_execution_level);
    if (at == std::string::npos || xml.find(sdk_execution_level, at + 1) != std::string::npos)
        throw error("the SDK's " + quoted(sdk_manifest) + " does not request one execution level " +
                    std::string(sdk_execution_level));
    // For --uac as-invoker this turns level="requireAdministrator" into level="asInvoker". The
    // quotes belong to the replaced text and therefore have to be written again.
    xml.replace(at, sdk_execution_level.size(), "level=\"" + std::string(level) + "\"");
    return xml;
}

// The SDK's link options with the console subsystem in place of the GUI one.
std::vector<std::string> console_link_options(const std::vector<std::string>& options) {
    // Used as a prefix, because the option may carry a version after the subsystem's name.
    constexpr std::string_view gui = "-Wl,--subsystem,windows";
    std::vector<std::string> out;
    bool found = false;
    for (const std::string& option : options) {
        // The driver's own switch is exchanged too, so that it does not ask for the GUI subsystem
        // next to the explicit linker option. It does not count as found: options that hold
        // -mwindows alone still end in the error below.
        if (option == "-mwindows") {
            out.push_back("-mconsole");
        } else if (option.starts_with(gui)) {
            // Whatever follows the prefix is kept: "-Wl,--subsystem,windows:6.0" becomes
            // "-Wl,--subsystem,console:6.0".
            out.push_back("-Wl,--subsystem,console" + option.substr(gui.size()));
            found = true;
        } else {
            out.push_back(option);
        }
    }
    // Without this the build would succeed and deliver a launcher whose subsystem is not the one
    // asked for with --console.
    if (!found) throw error("the SDK's link options name no subsystem (rebuild the project)");
    return out;
}

// Works in two stages: the loop only collects values, then the checks below look at combinations,
// so the order of options on the command line does not matter to them. A repeated option
// overwrites the earlier value, while a second APP_DIR is an error.
build_request parse(const std::vector<std::string>& args, bool& help) {
    build_request r;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-h" || arg == "--help") {
            // The request returned here is incomplete and unchecked, so the caller has to look at
            // help before using it. Arguments after --help are not read, but a bad one before it
            // has already thrown.
            help = true;
            return r;
        }
        // The order of the chain matters at its end: the test for a leading '-' must come after
        // the known options, and the positional case after that, or a mistyped option would be
        // taken for APP_DIR. A lone "-" is too short for that test and counts as a folder name.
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
        else if (auto v = option_value(args, i, "--unpack-dir")) r.unpack_dir = *v;
        else if (auto v = option_value(args, i, "--uac")) r.execution_level = execution_level(*v);
        else if (auto v = option_value(args, i, "--unpack-threads")) r.unpack_threads = unpack_threads(*v);
        else if (auto v = option_value(args, i, "--sign-cert")) r.sign_cert = *v;
        else if (auto v = option_value(args, i, "--sign-key")) r.sign_key = *v;
        else if (auto v = option_value(args, i, "--sign-pass-file")) r.sign_pass_file = *v;
        else if (auto v = option_value(args, i, "--timestamp-url")) r.timestamp_url = *v;
        else if (arg == "--console") r.console = true;
        else if (arg == "--windowed") r.windowed = true;
        else if (arg == "--follow-links") r.follow_links = true;
        else if (arg == "--cached") r.cached = true;
        else if (arg == "--cache-verify") r.cache_verify = true;
        else if (arg == "--no-checksum") r.no_checksum = true;
        else if (arg == "--debug-symbols") r.debug_symbols = true;
        else if (arg.size() > 1 && arg[0] == '-') throw usage_error("unknown option '" + arg + "'");
        else if (!r.app_dir) r.app_dir = arg;
        else throw usage_error("more than one APP_DIR: '" + *r.app_dir + "' and '" + arg + "'");
    }
    // Together with the next check this leaves exactly one source of the payload, so build can
    // dereference app_dir whenever blob is empty.
    if (r.blob && r.app_dir) throw usage_error("give either APP_DIR or --blob, not both");
    if (!r.blob && !r.app_dir) throw usage_error("APP_DIR or --blob BLOB is missing");
    // Establishes that entry is set whenever app_dir is, which build relies on when it calls
    // check_entry and fills in the pack options.
    if (r.app_dir && !r.entry) throw usage_error("--entry is missing");
    // Level and threads count as soon as they are given, whatever their value, since the optionals
    // are tested and not the numbers.
    if (r.blob && (r.entry || r.level || r.threads || r.follow_links || r.no_checksum))
        throw usage_error("--entry, --level, --threads, --follow-links and --no-checksum pack APP_DIR; "
                          "with --blob the blob is already packed");
    if (!r.output) throw usage_error("-o OUT is missing");
    if (r.cache_verify && !r.cached) throw usage_error("--cache-verify needs --cached");
    // Later code asks only whether the target is "windows" and treats anything else as native, so
    // no third value may get past this point.
    if (r.target != "windows" && r.target != "native")
        throw usage_error("--target must be windows or native, not '" + r.target + "'");
    if (r.console && r.windowed) throw error("give either --console or --windowed, not both");
    // True when exactly one of the two is present. From here on sign_cert alone tells whether the
    // build is signed, and sign_key can be dereferenced along with it.
    if (r.sign_cert.has_value() != r.sign_key.has_value())
        throw usage_error("signing needs both --sign-cert CERT and --sign-key KEY");
    if (!r.sign_cert && (r.sign_pass_file || r.timestamp_url))
        throw usage_error("--sign-pass-file and --timestamp-url need --sign-cert and --sign-key");
    if (r.sign_cert && r.target != "windows")
        throw usage_error("only windows launchers are signed; --sign-cert needs --target windows");
    return r;
}

// The entry must be a library of the target's machine that exports run_code (checked here,
// before anything else is looked at); libraries it needs that the application does not carry
// and the system does not bring are returned for a warning.
std::string check_entry(const fs::path& app_dir, const std::string& entry, const std::string& target) {
    // An entry may be written with backslashes: "bin\app.dll" is looked up as bin/app.dll, and
    // normalising also turns "bin/../app.dll" into app.dll. The text as typed is kept for the
    // messages and for packing.
    std::string relative = entry;
    std::replace(relative.begin(), relative.end(), '\\', '/');
    const fs::path file = app_dir / fs::path(relative).lexically_normal();
    std::error_code ec;
    // The overload with an error code reports a missing file as false instead of throwing, so an
    // absent entry ends here without a message.
    if (!fs::is_regular_file(file, ec)) return {};   // packing names what is missing
    const entry_library library = read_entry_library(file, entry, target);
    std::string names;
    // Needed libraries are looked for beside the entry first and then at the top of the
    // application folder.
    for (const auto& name : unknown_imports(library, {file.parent_path(), app_dir}, target))
        names += (names.empty() ? "" : ", ") + name;
    if (names.empty()) return {};
    // The text is a whole line with its newline, and the empty string means nothing to say, so
    // build can print the result without testing it.
    return "warning: the entry '" + entry + "' needs " + names + ", which the application folder does not hold and " +
           (target == "windows" ? "Windows" : "the system") + " does not bring\n";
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
    if (r.unpack_dir) config.unpack_template = utf16_from_utf8("the unpack template", *r.unpack_dir);
    else if (r.cached) config.unpack_template = default_cache_template;
    check_unpack_template(config.unpack_template, r.cached, rules_for_target(r.target),
                          {config.company, config.product, config.version});
    config.unpack_threads = r.unpack_threads;
    const std::string entry_warning = r.app_dir ? check_entry(*r.app_dir, *r.entry, r.target) : std::string();

    std::optional<signing_options> signing;
    fs::path osslsigncode;
    if (r.sign_cert) {
        signing = signing_options{*r.sign_cert, *r.sign_key, {}, r.timestamp_url};
        if (r.sign_pass_file) signing->pass_file = *r.sign_pass_file;
        osslsigncode = check_signing(*signing);
    }

    const sdk_info sdk = load_sdk(r.sdk ? fs::path(*r.sdk) : default_sdk(r.target), r.target);
    const fs::path cxx = require_program(sdk.cxx);
    const fs::path windres = windows ? require_program(sdk.windres) : fs::path();
    const std::string png = windows ? read_icon(r.icon ? fs::path(*r.icon) : sdk.dir / "icon.png")
                                    : std::string();
    if (!windows && r.icon) read_icon(*r.icon);  // checked all the same; no resources natively
    // A blob is checked whole, as onefile list checks it.
    if (r.blob) list_records(*r.blob, [](const record_info&) {}, r.target);
    std::fputs(entry_warning.c_str(), stderr);   // only once everything else has been checked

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
        pack_opts.target = r.target;
        pack_opts.checksum = !r.no_checksum;
        pack_opts.progress = ::isatty(2) != 0;
        pack(pack_opts);
    }

    write_file(work / "payload.S", blob_source(windows));
    write_file(work / "config.cpp", config_source(config));
    std::vector<std::string> objects = {(sdk_dir / (r.cached ? "entry_cached.o" : "entry.o")).string(),
                                        "config.o", "payload.o"};
    run(cxx, {"-c", "payload.S", "-o", "payload.o"}, work, "assembling the payload");
    run(cxx, {"-std=c++20", "-O2", "-c", "config.cpp", "-o", "config.o"}, work,
        "compiling the build configuration");
    if (r.cached) {
        write_file(work / "cache.cpp", cache_source(work / "payload.bin", r.cache_verify, r.target));
        run(cxx, {"-std=c++20", "-O2", "-c", "cache.cpp", "-o", "cache.o"}, work,
            "compiling the cache's constants");
        objects.push_back("cache.o");
    }
    if (windows) {
        write_file(work / "icon.png", png);
        write_file(work / "manifest.xml", manifest_with_level(sdk_dir / "manifest.xml", r.execution_level));
        write_file(work / "resources.rc", resource_script(config, png.size()));
        run(windres, {"-O", "coff", "-c", "65001", "-i", "resources.rc", "-o", "resources.o"}, work,
            "compiling the resources");
        objects.push_back("resources.o");
    }

    // The linker writes the output under a temporary name and runs in `work`. A signed build
    // links into `work`, and the signed copy is what the temporary output then holds.
    atomic_output out(fs::absolute(output));
    const fs::path linked = signing ? work / "unsigned.exe" : out.hand_over();
    std::vector<std::string> link = {"-o", linked.string()};
    link.insert(link.end(), objects.begin(), objects.end());
    link.push_back((sdk_dir / "libonefile_core.a").string());
    link.push_back((sdk_dir / "libzstd.a").string());
    const std::vector<std::string> link_options =
        windows && r.console ? console_link_options(sdk.link_options) : sdk.link_options;
    link.insert(link.end(), link_options.begin(), link_options.end());
    if (windows) link.push_back("-Wl,--no-insert-timestamp");
    // Stripped, the static runtime's debug information and the symbol tables stay out of the
    // product: less than half the size of an empty application's launcher.
    if (!r.debug_symbols) link.push_back("-s");
    link.insert(link.end(), sdk.libraries.begin(), sdk.libraries.end());
    run(cxx, link, work, "linking the launcher");
    if (signing) {
        sign_image(osslsigncode, *signing, linked, work / "signed.exe", work);
        fs::copy_file(work / "signed.exe", out.hand_over(), fs::copy_options::overwrite_existing);
    }
    out.commit();
    return 0;
}

}  // namespace

int command_build(const std::vector<std::string>& args) {
    return run_command(build_usage, [&] {
        bool help = false;
        // help is set by reference during the call and decides whether the request may be used at
        // all, so it is tested before build sees the request.
        const build_request request = parse(args, help);
        if (help) {
            std::fputs(build_usage, stdout);
            return 0;
        }
        return build(request);
    });
}

}  // namespace onefile

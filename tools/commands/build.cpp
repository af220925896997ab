// onefile build: writes a launcher executable for Windows or for the native POSIX build from a
// prebuilt launcher of the SDK (host/sdk.h) and a payload blob (packed here from a folder, or given).
//
// No compiler, linker or resource compiler is involved: the image writers (image/) put the
// payload into the prebuilt launcher, fill its configuration block (the build-time texts, the
// unpack template, the mode, where the payload lies) and, for Windows, write the resources. The
// one configuration feeds both the block and the version resource, so the texts that the
// launcher inserts and the ones that Windows shows always agree.
//
// The output appears only once it is complete (and signed, when asked). The same options give
// the same bytes whether the blob is packed here or was packed before, whatever the host, the
// clock or the folder the tool runs in.

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "tools/product/cached_mode.h"
#include "tools/commands/cli.h"
#include "tools/product/entry_check.h"
#include "tools/product/program_check.h"
#include "tools/payload/scan.h"
#include "tools/host/console.h"
#include "tools/host/files.h"
#include "resources/config_block.h"
#include "tools/image/config_block.h"
#include "tools/image/elf_writer.h"
#include "tools/image/pe_writer.h"
#include "tools/image/reader.h"
#include "tools/image/resources.h"
#include "tools/onefile.h"
#include "tools/host/sdk.h"
#include "tools/product/sign.h"
#include "tools/product/texts.h"
#include "tools/product/unpack_template.h"

namespace onefile {
namespace {

namespace fs = std::filesystem;

constexpr const char* build_usage =
    "usage: onefile build APP_DIR --entry REL_PATH -o OUT [options]\n"
    "       onefile build APP_DIR --exec REL_PATH [--exec-arg TEXT]... -o OUT [options]\n"
    "       onefile build --blob BLOB [--exec REL_PATH [--exec-arg TEXT]...] -o OUT [options]\n"
    "\n"
    "Writes a launcher executable that carries the application (packed from APP_DIR, or the blob\n"
    "made by 'onefile pack'), from the SDK's prebuilt launcher; no compiler is needed.\n"
    "\n"
    "  --entry REL_PATH         the entry library inside APP_DIR (exports run_code)\n"
    "  --exec REL_PATH          instead of an entry library: the program inside APP_DIR that the\n"
    "                           launcher starts, with the user's arguments (with --blob: the\n"
    "                           blob's first record, packed with 'onefile pack --exec')\n"
    "  --exec-arg TEXT          a fixed argument of the program, before the user's; a template:\n"
    "                           {UNPACK_DIR} and the unpack template's placeholders; repeatable\n"
    "  -o, --output OUT         the executable to write; it appears only when complete\n"
    "  --blob BLOB              link this payload instead of packing APP_DIR\n"
    "  --target windows|native  the executable's platform; default windows\n"
    "  --company TEXT           company name; default \"Orbalt\"\n"
    "  --product TEXT           product name; default \"Orbalt Onefile\"\n"
    "  --version A.B.C.D        file and product version, four numbers 0..65535; default 3.0.0.0\n"
    "  --icon PNG               256x256 32-bit PNG; default the SDK's icon.png\n"
    "  --progress               an unpacking that takes longer than half a second shows a small\n"
    "                           window: the icon, the product, \"Starting...\" and a progress bar;\n"
    "                           closing it cancels the start (status 1223). Natively a line on\n"
    "                           standard error when that is a terminal. Default off\n"
    "  --progress-image PNG     with --progress: the window shows this picture (at most 1024x768,\n"
    "                           a 32-bit RGBA or 24-bit RGB PNG) above the bar, in place of the\n"
    "                           icon and the texts (windows only)\n"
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
    "  --debug-symbols          the launcher with the symbols and debug information of itself and\n"
    "                           its runtime; default stripped\n"
    "  --sdk DIR                the launcher SDK (its prebuilt launchers); default $ONEFILE_SDK_WINDOWS or\n"
    "                           $ONEFILE_SDK_NATIVE, else the one beside the tool:\n"
    "                           <prefix>/lib/onefile/sdk/<target> when installed in <prefix>/bin\n"
    "                           (a release archive is laid out so), <build>/<target>/sdk when run\n"
    "                           from a build tree (<build>/native or <build>/windows)\n";

constexpr std::string_view default_company = "Orbalt";
constexpr std::string_view default_product = "Orbalt Onefile";
constexpr std::string_view default_version = "3.0.0.0";

// --uac values and the manifest's requestedExecutionLevel for each.
constexpr std::pair<std::string_view, std::string_view> execution_levels[] = {
    {"as-invoker", "asInvoker"},
    {"highest-available", "highestAvailable"},
    {"require-administrator", "requireAdministrator"},
};
constexpr std::string_view sdk_execution_level = R"(level="requireAdministrator")";

struct build_request {
    std::optional<std::string> app_dir, entry, blob, output, sdk;
    std::optional<std::string> exec;      // the program to start instead of an entry library
    std::vector<std::string> exec_args;
    std::string target = "windows";
    std::string company{default_company}, product{default_product}, version{default_version};
    std::optional<std::string> icon;
    bool progress = false;
    std::optional<std::string> progress_image;
    std::optional<int> level, threads;
    int unpack_threads = 1;   // 0: auto
    bool follow_links = false;
    bool debug_symbols = false;
    bool cached = false, cache_verify = false;
    std::optional<std::string> unpack_dir;
    bool console = false, windowed = false;
    std::string_view execution_level = "requireAdministrator";
    std::optional<std::string> sign_cert, sign_key, sign_pass_file, timestamp_url;
    bool no_checksum = false;
};

std::string_view execution_level(const std::string& uac) {
    for (const auto& [name, level] : execution_levels)
        if (uac == name) return level;
    throw error("--uac must be as-invoker, highest-available or require-administrator, not '" +
                      uac + "'");
}

// --unpack-threads: 1..64, or "auto" (0 in the launcher's configuration).
int unpack_threads(const std::string& text) {
    if (text == "auto") return 0;
    int value = 0;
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
    const auto at = xml.find(sdk_execution_level);
    if (at == std::string::npos || xml.find(sdk_execution_level, at + 1) != std::string::npos)
        throw error("the SDK's " + quoted(sdk_manifest) + " does not request one execution level " +
                    std::string(sdk_execution_level));
    xml.replace(at, sdk_execution_level.size(), "level=\"" + std::string(level) + "\"");
    return xml;
}

build_request parse(const std::vector<std::string>& args, bool& help) {
    build_request r;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-h" || arg == "--help") {
            help = true;
            return r;
        }
        if (auto v = option_value(args, i, "--entry")) r.entry = *v;
        else if (auto v = option_value(args, i, "--exec")) r.exec = *v;
        else if (auto v = option_value(args, i, "--exec-arg")) r.exec_args.push_back(*v);
        else if (auto v = option_value(args, i, "--blob")) r.blob = *v;
        else if (auto v = option_value(args, i, "-o")) r.output = *v;
        else if (auto v = option_value(args, i, "--output")) r.output = *v;
        else if (auto v = option_value(args, i, "--target")) r.target = *v;
        else if (auto v = option_value(args, i, "--company")) r.company = *v;
        else if (auto v = option_value(args, i, "--product")) r.product = *v;
        else if (auto v = option_value(args, i, "--version")) r.version = *v;
        else if (auto v = option_value(args, i, "--icon")) r.icon = *v;
        else if (auto v = option_value(args, i, "--progress-image")) r.progress_image = *v;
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
        else if (arg == "--progress") r.progress = true;
        else if (arg.size() > 1 && arg[0] == '-') throw usage_error("unknown option '" + arg + "'");
        else if (!r.app_dir) r.app_dir = arg;
        else throw usage_error("more than one APP_DIR: '" + *r.app_dir + "' and '" + arg + "'");
    }
    if (r.blob && r.app_dir) throw usage_error("give either APP_DIR or --blob, not both");
    if (!r.blob && !r.app_dir) throw usage_error("APP_DIR or --blob BLOB is missing");
    if (r.entry && r.exec) throw usage_error("give either --entry or --exec, not both");
    if (r.app_dir && !r.entry && !r.exec) throw usage_error("--entry REL_PATH or --exec REL_PATH is missing");
    if (!r.exec_args.empty() && !r.exec) throw usage_error("--exec-arg needs --exec");
    if (r.blob && (r.entry || r.level || r.threads || r.follow_links || r.no_checksum))
        throw usage_error("--entry, --level, --threads, --follow-links and --no-checksum pack APP_DIR; "
                          "with --blob the blob is already packed");
    if (!r.output) throw usage_error("-o OUT is missing");
    if (r.cache_verify && !r.cached) throw usage_error("--cache-verify needs --cached");
    if (r.progress_image && !r.progress) throw usage_error("--progress-image needs --progress");
    if (r.target != "windows" && r.target != "native")
        throw usage_error("--target must be windows or native, not '" + r.target + "'");
    if (r.console && r.windowed) throw error("give either --console or --windowed, not both");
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
    std::string relative = entry;
    std::replace(relative.begin(), relative.end(), '\\', '/');
    const fs::path file = app_dir / utf8_path(relative).lexically_normal();
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return {};   // packing names what is missing
    const entry_library library = read_entry_library(file, entry, target);
    std::string names;
    for (const auto& name : unknown_imports(library, {file.parent_path(), app_dir}, target))
        names += (names.empty() ? "" : ", ") + name;
    if (names.empty()) return {};
    return "warning: the entry '" + entry + "' needs " + names + ", which the application folder does not hold and " +
           (target == "windows" ? "Windows" : "the system") + " does not bring\n";
}

// The program of --exec in APP_DIR: a file inside the folder (the name rules refuse a way
// out of it), no folder, and a program of the target.
program_kind check_program_file(const fs::path& app_dir, const std::string& exec, const std::string& target) {
    entry_name(exec, rules_for_target(target), "program");
    std::string relative = exec;
    std::replace(relative.begin(), relative.end(), '\\', '/');
    const fs::path file = app_dir / utf8_path(relative).lexically_normal();
    const std::string shown = "'" + exec + "'";
    std::error_code ec;
    const fs::file_status status = fs::status(file, ec);
    if (!fs::exists(status)) throw error("the program " + shown + " is not in " + quoted(app_dir));
    if (fs::is_directory(status)) throw error("the program " + shown + " is a folder, not a program");
    if (!fs::is_regular_file(status)) throw error("the program " + shown + " is not a regular file");
    input_file in(file);
    std::string head(first_record_head_size, '\0');
    std::size_t got = 0;
    while (in.is_open() && got < head.size()) {
        const long long n = in.read(head.data() + got, head.size() - got);
        if (n < 0) throw error("cannot read the program " + quoted(file) + ": " + system_text(in.error()));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (!in.is_open()) throw error("cannot read the program " + quoted(file) + ": " + system_text(in.error()));
    head.resize(got);
    return check_program(head, fs::file_size(file, ec), shown, target);
}

// The blob's first record as the program of --exec: the one named, a program of the target,
// and natively marked as one.
program_kind check_program_record(const record_info& first, const std::string& exec, const std::string& target) {
    const std::u16string name = entry_name(exec, rules_for_target(target), "program");
    if (first.name != name)
        throw error("the blob starts with '" + utf16_to_utf8(first.name) + "', not with the program '" + exec +
                    "' (pack it with --exec " + exec + ")");
    const std::string shown = "'" + exec + "'";
    if (target == "native" && !first.executable)
        throw error("the program " + shown + " is not marked as a program in the blob (pack it with --exec " + exec +
                    ")");
    return check_program(first.head, first.size, shown, target);
}

// The prebuilt launcher's reserved configuration section, checked for this target and this
// tool's version; `name` is the quoted path.
image::prebuilt_block check_prebuilt(std::string_view prebuilt, const std::string& name, bool windows) {
    const image::image_format format = image::format_of(prebuilt);
    if (format != (windows ? image::image_format::pe : image::image_format::elf))
        throw error(name + " is no " + (windows ? "Windows" : "native (ELF)") + " executable" +
                    (format == image::image_format::unknown ? "" : ": a launcher of the other target"));
    const std::optional<std::string_view> section = image::find_config_section(prebuilt, name);
    if (!section) throw error(name + " has no configuration section: not a prebuilt launcher");
    const image::prebuilt_block block = image::read_prebuilt_block(*section, name);
    if (block.target != (windows ? config_target_windows : config_target_native))
        throw error(name + " is a prebuilt launcher of the other target");
    if (block.sdk_version != tool_version)
        throw error(name + " is a prebuilt launcher of version " + block.sdk_version + ", this onefile of " +
                    tool_version + " (give the SDK of this tool with --sdk DIR)");
    return block;
}

int build(const build_request& r, bool check_blob) {
    const bool windows = r.target == "windows";
    const fs::path output = utf8_path(*r.output);
    const std::optional<fs::path> app_dir = r.app_dir ? std::optional(utf8_path(*r.app_dir)) : std::nullopt;
    const std::optional<fs::path> given_blob = r.blob ? std::optional(utf8_path(*r.blob)) : std::nullopt;

    // Everything that can be checked is checked before anything is packed or written.
    image::launch_config config;
    image::version_texts texts;
    config.company = texts.company = version_text("the company name", r.company);
    config.product = texts.product = version_text("the product name", r.product);
    const auto numbers = parse_version(r.version);
    for (int i = 0; i < 4; ++i) texts.numbers[i] = static_cast<std::uint16_t>(numbers[i]);
    config.version = texts.version = utf16_from_utf8("the version", r.version);
    if (output.filename().empty()) throw error("output " + quoted(output) + " names no file");
    if (const fs::path parent = fs::absolute(output).parent_path(); !fs::is_directory(parent))
        throw error("the output directory " + quoted(parent) + " does not exist");
    texts.original_filename = version_text("the output file name", output.filename().string());
    config.unpack_template = std::u16string(r.cached ? default_cache_template : default_unpack_template);
    if (r.unpack_dir) config.unpack_template = utf16_from_utf8("the unpack template", *r.unpack_dir);
    check_unpack_template(config.unpack_template, r.cached, rules_for_target(r.target),
                          {config.company, config.product, config.version});
    config.unpack_threads = r.unpack_threads;
    config.cached = r.cached;
    config.cache_verify = r.cache_verify;
    config.console = windows && r.console;
    config.progress = r.progress;
    // The picture is checked for either target, and carried only by a Windows launcher.
    const std::string progress_png = r.progress_image ? read_progress_image(*r.progress_image) : std::string();
    config.progress_image = windows && r.progress_image.has_value();
    std::string entry_warning = r.app_dir && r.entry ? check_entry(*app_dir, *r.entry, r.target) : std::string();
    config.exec = r.exec.has_value();
    for (const std::string& argument : r.exec_args) {
        config.exec_arguments.push_back(utf16_from_utf8("the program's argument", argument));
        check_argument_template(config.exec_arguments.back());
    }
    const auto program_warning = [&](program_kind kind) {
        return windows ? subsystem_warning(kind, r.console, "'" + *r.exec + "'") : std::string();
    };
    if (r.app_dir && r.exec) entry_warning = program_warning(check_program_file(*app_dir, *r.exec, r.target));

    std::optional<signing_options> signing;
    fs::path osslsigncode;
    if (r.sign_cert) {
        signing = signing_options{utf8_path(*r.sign_cert), utf8_path(*r.sign_key), {}, r.timestamp_url};
        if (r.sign_pass_file) signing->pass_file = utf8_path(*r.sign_pass_file);
        osslsigncode = check_signing(*signing);
    }

    const sdk_info sdk = load_sdk(r.sdk ? utf8_path(*r.sdk) : default_sdk(r.target), r.target);
    const fs::path prebuilt_path = r.debug_symbols ? sdk.debug_launcher : sdk.launcher;
    const std::string prebuilt = read_file(prebuilt_path);
    const image::prebuilt_block prebuilt_block = check_prebuilt(prebuilt, quoted(prebuilt_path), windows);
    const std::string png = read_icon(r.icon ? utf8_path(*r.icon) : sdk.icon);   // checked natively too
    const std::string manifest = windows ? manifest_with_level(sdk.manifest, r.execution_level) : std::string();
    // A blob is checked whole, as onefile list checks it, and its records are what the block
    // names: the entry, and for --cache-verify every name and size.
    std::vector<record_info> records;
    const auto keep = [&](const record_info& record) {
        if (record.name == utf8_to_utf16(cache_marker_name).value_or(u""))
            throw error("the payload holds a file named " + std::string(cache_marker_name) +
                        ", the name of a cached tree's marker");
        if (records.empty() || r.cache_verify) records.push_back(record);
    };
    if (r.blob && check_blob) {
        list_records(*given_blob, keep, r.target);
    } else if (r.blob) {
        // Unchecked: whatever records come before the damage (for the entry's name).
        try {
            list_records(*given_blob, [&](const record_info& record) { records.push_back(record); }, r.target);
        } catch (const error&) {
        }
        if (records.size() > 1 && !r.cache_verify) records.resize(1);
    }
    if (r.blob && check_blob && r.exec) {
        if (records.empty()) throw error(quoted(*given_blob) + " holds no records, so no program to start");
        entry_warning = program_warning(check_program_record(records.front(), *r.exec, r.target));
    }
    std::fputs(entry_warning.c_str(), stderr);   // only once everything else has been checked

    temporary_directory temp("onefile-build");
    const fs::path& work = temp.path();
    fs::path blob_path = given_blob ? *given_blob : work / "payload.bin";
    if (!r.blob) {
        pack_options pack_opts;
        pack_opts.app_dir = *app_dir;
        pack_opts.entry = r.exec ? *r.exec : *r.entry;
        pack_opts.program = r.exec.has_value();
        pack_opts.output = blob_path;
        pack_opts.level = r.level.value_or(0);
        pack_opts.threads = r.threads.value_or(0);
        pack_opts.follow_links = r.follow_links;
        pack_opts.target = r.target;
        pack_opts.checksum = !r.no_checksum;
        pack_opts.progress = stderr_is_terminal();
        pack(pack_opts);
        list_records(blob_path, keep, r.target);
    }
    // A payload without records (a blob made by hand) has no entry: its launcher reads the
    // stream to find none and ends as a launcher without its entry does.
    if (!records.empty()) config.entry = records.front().name;
    const mapped_file blob(blob_path);
    // The payload section: the blob, then (8-aligned) the size index of --cache-verify.
    std::string index;
    if (r.cached) config.cache_identity = utf16_from_utf8("the identity", blob_identity(blob.bytes()));
    if (r.cache_verify) index = cache_index(records);
    const std::uint64_t index_at = (blob.bytes().size() + 7) / 8 * 8;
    const std::uint64_t payload_size = index.empty() ? blob.bytes().size() : index_at + index.size();

    // Laid out first, so that the block can say where the payload lies; then written.
    std::optional<image::pe_writer> pe;
    std::optional<image::elf_writer> elf;
    image::payload_location where;
    if (windows) {
        texts.original_filename = version_text("the output file name", output.filename().string());
        pe.emplace(prebuilt, quoted(prebuilt_path), image::product_resource_list({png, manifest, texts, progress_png}),
                   payload_size,
                   r.console ? image::pe_subsystem::console : image::pe_subsystem::gui);
        where = pe->payload();
    } else {
        elf.emplace(prebuilt, quoted(prebuilt_path), payload_size);
        where = elf->payload();
    }
    const std::uint64_t base = windows ? where.rva : where.file_offset;
    config.payload_location = base;
    config.payload_size = blob.bytes().size();
    if (!index.empty()) {
        config.index_location = base + index_at;
        config.index_size = index.size();
    }
    const std::string block = image::config_block(config, prebuilt_block);

    // The payload as the writer takes it: the mapped blob alone, or with the index behind it.
    std::string payload_copy;
    std::string_view payload = blob.bytes();
    if (!index.empty()) {
        payload_copy.assign(blob.bytes());
        payload_copy.resize(index_at, '\0');
        payload_copy += index;
        payload = payload_copy;
    }

    atomic_output out(fs::absolute(output));
    if (signing) {
        const fs::path unsigned_image = work / "unsigned.exe";
        {
            atomic_output plain(unsigned_image);
            const auto sink = [&](std::string_view piece) { plain.write(piece.data(), piece.size()); };
            pe->write(block, payload, sink);
            plain.commit();
        }
        sign_image(osslsigncode, *signing, unsigned_image, work / "signed.exe", work);
        const mapped_file signed_image(work / "signed.exe");
        out.write(signed_image.bytes().data(), signed_image.bytes().size());
    } else {
        const auto sink = [&](std::string_view piece) { out.write(piece.data(), piece.size()); };
        if (windows) pe->write(block, payload, sink);
        else elf->write(block, payload, sink);
    }
    out.commit(true);
    return 0;
}

}  // namespace

int command_build(const std::vector<std::string>& args, bool check_blob) {
    return run_command(build_usage, [&] {
        bool help = false;
        const build_request request = parse(args, help);
        if (help) {
            std::fputs(build_usage, stdout);
            return 0;
        }
        return build(request, check_blob);
    });
}

}  // namespace onefile

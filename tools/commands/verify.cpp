// onefile verify EXE [--ca-file CERT]: osslsigncode checks the signature, and the payload's place
// in the image shows whether the signature covers it (product/sign.h).

#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tools/commands/cli.h"
#include "tools/host/files.h"
#include "tools/host/programs.h"
#include "tools/onefile.h"
#include "tools/product/sign.h"

namespace fs = std::filesystem;

namespace onefile {

namespace {

constexpr const char* verify_usage =
    "usage: onefile verify EXE [--ca-file CERT]\n"
    "\n"
    "Checks the Authenticode signature of a launcher with osslsigncode and shows that it covers\n"
    "the payload. Exit status 0 when the signature is valid, 1 when it is not or is missing.\n"
    "\n"
    "  --ca-file CERT  trusted certificates (PEM) for the signer's chain; default the system's\n"
    "                  store, /etc/ssl/certs/ca-certificates.crt\n";

// The first line of osslsigncode's log that starts with `prefix`, without it.
std::string line_after(const std::string& log, std::string_view prefix) {
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find_first_not_of(" \t");
        if (at != std::string::npos && std::string_view(line).substr(at).starts_with(prefix))
            return line.substr(at + prefix.size());
    }
    return {};
}

}  // namespace

int command_verify(const std::vector<std::string>& args) {
    return run_command(verify_usage, [&] {
        std::optional<std::string> exe, ca_file;
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (args[i] == "-h" || args[i] == "--help") {
                std::fputs(verify_usage, stdout);
                return 0;
            }
            if (auto v = option_value(args, i, "--ca-file")) ca_file = *v;
            else if (args[i].size() > 1 && args[i][0] == '-') throw usage_error("unknown option '" + args[i] + "'");
            else if (!exe) exe = args[i];
            else throw usage_error("more than one EXE");
        }
        if (!exe) throw usage_error("EXE is missing");
        const fs::path exe_path = utf8_path(*exe);
        const std::optional<fs::path> ca_path = ca_file ? std::optional(utf8_path(*ca_file)) : std::nullopt;
        if (ca_path) check_readable("certificate file", *ca_path);
        const payload_span span = locate_payload(exe_path);
        const fs::path osslsigncode = require_osslsigncode();
        if (!span.has_signature) {
            std::printf("signature: none\n");
            return exit_failure;
        }

        temporary_directory temp("onefile-verify");
        std::vector<std::string> v = {"verify", "-in", path_text(fs::absolute(exe_path))};
        if (ca_path) v.insert(v.end(), {"-CAfile", path_text(fs::absolute(*ca_path))});
        const fs::path log_file = temp.path() / "osslsigncode.log";
        const bool valid = run_logged(osslsigncode, v, temp.path(), log_file) == 0;
        const std::string log = read_file(log_file);
        const std::string current = trim(line_after(log, "Current message digest    :"));
        const std::string calculated = trim(line_after(log, "Calculated message digest :"));
        const bool payload_signed = span.offset + span.size <= span.signed_end;
        if (valid && payload_signed) {
            std::printf("signature: valid, signed by %s\n",
                        trim(line_after(log, "Subject:")).c_str());
        } else if (!current.empty() && current != calculated) {
            std::printf("signature: not valid: the image was changed after it was signed\n");
        } else {
            std::string reason = trim(line_after(log, "Error:"));
            if (reason.empty()) reason = "osslsigncode verify failed";
            std::printf("signature: not valid: %s\n", reason.c_str());
        }
        std::printf("payload: %llu bytes at offset %llu, %s\n",
                    static_cast<unsigned long long>(span.size), static_cast<unsigned long long>(span.offset),
                    payload_signed ? "covered by the signature's digest"
                                   : "NOT covered by the signature (it lies after the certificate table)");
        return valid && payload_signed ? 0 : exit_failure;
    });
}

}  // namespace onefile

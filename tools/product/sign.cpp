// The signing step of onefile build, and what onefile verify (commands/verify.cpp) needs of it.
//
// osslsigncode computes and checks the Authenticode digest. It covers every byte of the image
// but the header's checksum, the certificate table's directory entry and the table itself at
// the end of the file; the payload lies in a section, so verify also shows that the blob sits
// before the table, inside what was signed.

#include "tools/product/sign.h"

#include <cstdio>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tools/host/files.h"
#include "tools/host/programs.h"
#include "tools/image/reader.h"
#include "tools/onefile.h"

namespace fs = std::filesystem;

namespace onefile {

namespace {

bool contains(const std::string& text, std::string_view needle) {
    return text.find(needle) != std::string::npos;
}

}  // namespace

void check_readable(const char* what, const fs::path& path) {
    input_file in(path);
    bool regular = false;
    std::uint64_t size = 0;
    char byte = 0;
    if (!in.is_open() || !in.status(regular, size) || !regular || in.read(&byte, 1) != 1)
        throw error("cannot read the " + std::string(what) + " " + quoted(path));
}

fs::path require_osslsigncode() {
    if (auto found = find_program("osslsigncode")) return *found;
    throw error(program_file_name("osslsigncode") + " not found on PATH: signing needs it (" + osslsigncode_source + ")");
}

std::string trim(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.pop_back();
    while (!text.empty() && text.front() == ' ') text.erase(0, 1);
    return text;
}

fs::path check_signing(const signing_options& options) {
    check_readable("certificate", options.cert);
    check_readable("key", options.key);
    if (options.pass_file) check_readable("password file", *options.pass_file);
    return require_osslsigncode();
}

void sign_image(const fs::path& osslsigncode, const signing_options& o, const fs::path& in,
                const fs::path& out, const fs::path& work) {
    std::vector<std::string> args = {"sign", "-h", "sha256", "-certs", path_text(fs::absolute(o.cert)),
                                     "-key", path_text(fs::absolute(o.key))};
    if (o.pass_file) args.insert(args.end(), {"-readpass", path_text(fs::absolute(*o.pass_file))});
    if (o.timestamp_url) args.insert(args.end(), {"-ts", *o.timestamp_url});
    args.insert(args.end(), {"-in", path_text(fs::absolute(in)), "-out", path_text(fs::absolute(out))});
    const fs::path log_file = work / "osslsigncode.log";
    if (run_logged(osslsigncode, args, work, log_file) == 0) return;

    const std::string log = read_file(log_file);
    const std::string cert = quoted(o.cert), key = quoted(o.key);
    if (contains(log, "consistency of a private key") || contains(log, "key values mismatch"))
        throw error("signing failed: the key " + key + " does not belong to the certificate " + cert);
    if (contains(log, "No certificate found") || contains(log, "Failed to read certificate"))
        throw error("signing failed: " + cert + " holds no certificate (PEM or DER expected)");
    if (contains(log, "Failed to decode private key") || contains(log, "Failed to read private key"))
        throw error("signing failed: cannot decode the key " + key +
                    (o.pass_file ? " with the password from " + quoted(*o.pass_file)
                                 : std::string(" (an encrypted key needs --sign-pass-file)")));
    if (o.timestamp_url && (contains(log, "imestamp") || contains(log, "CURL") || contains(log, "curl")))
        throw error("signing failed: no timestamp from '" + *o.timestamp_url + "'");
    std::string last;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        if (!trim(line).empty() && trim(line) != "Failed" && !contains(line, ":error:")) last = trim(line);
    throw error("signing with osslsigncode failed" + (last.empty() ? std::string() : ": " + last));
}

payload_span locate_payload(const fs::path& path) {
    const std::string file = read_file(path);
    const auto* d = reinterpret_cast<const unsigned char*>(file.data());
    const std::uint64_t n = file.size();
    const auto u16 = [&](std::uint64_t at) -> std::uint32_t {
        if (at + 2 > n) throw error(quoted(path) + " is no Windows executable (cut short)");
        return d[at] | (d[at + 1] << 8);
    };
    const auto u32 = [&](std::uint64_t at) -> std::uint32_t { return u16(at) | (u16(at + 2) << 16); };
    if (n < 0x40 || d[0] != 'M' || d[1] != 'Z') throw error(quoted(path) + " is no Windows executable");
    const std::uint64_t pe = u32(0x3c);
    if (u32(pe) != 0x4550 || u16(pe + 24) != 0x20b)
        throw error(quoted(path) + " is no 64-bit Windows executable");
    const std::uint64_t opt = pe + 24;
    payload_span span;
    span.signed_end = n;
    if (u32(opt + 108) > 4) {   // the certificate table's entry: a file offset and a size
        const std::uint64_t table = u32(opt + 112 + 4 * 8), size = u32(opt + 112 + 4 * 8 + 4);
        if (table != 0 && size != 0) {
            if (table > n) throw error(quoted(path) + " names a certificate table past its end");
            span.has_signature = true;
            span.signed_end = table;
        }
    }
    // The payload's section, where the writer put it.
    if (const auto where = image::find_payload(file, quoted(path))) {
        span.offset = where->file_offset;
        span.size = where->size;
    }
    if (span.size == 0) throw error(quoted(path) + " carries no payload blob");
    return span;
}

}  // namespace onefile

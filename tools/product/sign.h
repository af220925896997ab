// Authenticode signing of a Windows launcher with osslsigncode, and what onefile verify
// (commands/verify.cpp) checks with. The payload is linked into the image, so the signature's
// digest covers it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace onefile {

struct signing_options {
    std::filesystem::path cert, key;
    std::optional<std::filesystem::path> pass_file;
    std::optional<std::string> timestamp_url;
};

// osslsigncode as found on PATH, after checking that the certificate, the key and the password
// file can be read; throws onefile::error before anything is built.
std::filesystem::path check_signing(const signing_options& options);

// Throws onefile::error naming `what` and the path unless the file can be read (and is no
// folder).
void check_readable(const char* what, const std::filesystem::path& path);

// osslsigncode as found on PATH, or onefile::error naming the Debian package that brings it.
std::filesystem::path require_osslsigncode();

// A line of osslsigncode's log without the blanks at its ends and its carriage return.
std::string trim(std::string text);

// Signs `in` into the new file `out` (which must not exist); `work` holds osslsigncode's log.
// A failure throws one line that says what was wrong (certificate, key, password, timestamp).
void sign_image(const std::filesystem::path& osslsigncode, const signing_options& options,
                const std::filesystem::path& in, const std::filesystem::path& out,
                const std::filesystem::path& work);

// Where the payload blob lies in a launcher image and where the signature's digest ends.
struct payload_span {
    std::uint64_t offset = 0, size = 0;
    std::uint64_t signed_end = 0;    // the certificate table's offset, or the file size unsigned
    bool has_signature = false;
};

// Throws onefile::error when the file is no PE32+ image or carries no payload blob.
payload_span locate_payload(const std::filesystem::path& image);

}  // namespace onefile

// What onefile build generates and compiles: the build configuration (the build-time texts,
// checked as a version resource needs them), the config source and the resource script made
// from the same configuration, the payload's assembly source, and the icon it takes.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace onefile {

inline constexpr std::u16string_view default_unpack_template = u"{TEMP}\\ZEDA_{PID}_{TIME}";

struct build_config {
    std::u16string company, product, version;   // version as given, "A.B.C.D"
    std::array<unsigned, 4> version_numbers{};
    std::u16string original_filename;           // the output's file name
    std::u16string unpack_template{default_unpack_template};
    int unpack_threads = 1;                     // writer threads of the launcher; 0: auto
};

// Every unit as \xHHHH: valid in a C++ u"" literal and in an RC L"" string, and nothing in the
// text can end the literal or reach the surrounding source.
std::string escaped(std::u16string_view units);

inline constexpr int max_unpack_threads = 64;

// UTF-8 (as given on the command line) to UTF-16; malformed input is an error naming `what`.
std::u16string utf16_from_utf8(std::string_view what, std::string_view text);

// A text for a version-resource string: at most 255 units, no NUL or control characters.
std::u16string version_text(std::string_view what, std::string_view text);

// Four numbers 0..65535 separated by dots, digits only.
std::array<unsigned, 4> parse_version(const std::string& text);

// The build-time texts as C++ definitions (config.cpp).
std::string config_source(const build_config& config);

// Manifest (24/1), version (16/1), group icon (14/1) naming icon image (3/1), for windres; the
// files manifest.xml and icon.png (png_size bytes) lie beside the script.
std::string resource_script(const build_config& config, std::uintmax_t png_size);

// Assembly that defines onefile_payload and onefile_payload_size around payload.bin.
std::string blob_source(bool windows);

// The icon file, which must be a PNG of 256x256 pixels, 8-bit RGBA (32 bits per pixel).
std::string read_icon(const std::filesystem::path& path);

}  // namespace onefile

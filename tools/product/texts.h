// What onefile build checks and adds around the payload of a product (tools/product/): texts.*
// (below), unpack_template.* (the build-time check of --unpack-dir), entry_check.* (the entry
// library), cached_mode.* (what a cached launcher carries: the blob's identity, the size index),
// sign.* (Authenticode signing, and where the payload lies in a signed image, for verify).
// The image itself is written by image/.
//
// The build-time texts and files of a product, checked as the launcher and a version resource
// need them: UTF-8 arguments as UTF-16, the version resource's texts and numbers, the icon and
// the progress window's picture.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace onefile {

inline constexpr std::u16string_view default_unpack_template = u"{TEMP}\\ZEDA_{PID}_{TIME}";

inline constexpr int max_unpack_threads = 64;

// UTF-8 (as given on the command line) to UTF-16; malformed input is an error naming `what`.
std::u16string utf16_from_utf8(std::string_view what, std::string_view text);

// A text for a version-resource string: at most 255 units, no NUL or control characters.
std::u16string version_text(std::string_view what, std::string_view text);

// Four numbers 0..65535 separated by dots, digits only.
std::array<unsigned, 4> parse_version(const std::string& text);

// The icon file, which must be a PNG of 256x256 pixels, 8-bit RGBA (32 bits per pixel).
std::string read_icon(const std::filesystem::path& path);

// The largest picture that the progress window shows (--progress-image).
inline constexpr std::uint32_t progress_image_max_width = 1024, progress_image_max_height = 768;

// The picture of the progress window: a PNG of at most 1024x768 pixels, 8-bit RGBA (32 bits per
// pixel) or RGB (24 bits), which Windows' own decoder (WIC) reads.
std::string read_progress_image(const std::filesystem::path& path);

}  // namespace onefile

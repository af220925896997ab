#include "tools/product/texts.h"

#include <cstdio>
#include <optional>

#include "tools/host/files.h"
#include "tools/payload/names.h"
#include "tools/onefile.h"

namespace fs = std::filesystem;

namespace onefile {

namespace {

constexpr std::size_t version_text_limit = 255;   // units of one version-resource string

std::uint32_t be32(const std::string& data, std::size_t at) {
    return (std::uint32_t(static_cast<unsigned char>(data[at])) << 24) |
           (std::uint32_t(static_cast<unsigned char>(data[at + 1])) << 16) |
           (std::uint32_t(static_cast<unsigned char>(data[at + 2])) << 8) |
           std::uint32_t(static_cast<unsigned char>(data[at + 3]));
}

// Whether `png` starts as a PNG file does: the signature, then the IHDR chunk.
bool png_header(const std::string& png) {
    static constexpr std::string_view signature("\x89PNG\r\n\x1a\n", 8);
    return png.size() >= 33 && std::string_view(png).substr(0, 8) == signature && be32(png, 8) == 13 &&
           png.compare(12, 4, "IHDR") == 0;
}

}  // namespace

std::u16string utf16_from_utf8(std::string_view what, std::string_view text) {
    std::optional<std::u16string> units = utf8_to_utf16(text);
    if (!units) throw error(std::string(what) + " is not valid UTF-8");
    return *units;
}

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

std::string read_icon(const fs::path& path) {
    std::string png = read_file(path);
    if (!png_header(png)) throw error("icon " + quoted(path) + " is not a PNG file");
    const std::uint32_t width = be32(png, 16), height = be32(png, 20);
    const int depth = static_cast<unsigned char>(png[24]), colour = static_cast<unsigned char>(png[25]);
    if (width != 256 || height != 256)
        throw error("icon " + quoted(path) + " is " + std::to_string(width) + "x" +
                    std::to_string(height) + " pixels; it must be 256x256");
    if (depth != 8 || colour != 6)
        throw error("icon " + quoted(path) + " is not a 32-bit RGBA PNG (8 bits, colour type 6)");
    return png;
}

std::string read_progress_image(const fs::path& path) {
    std::string png = read_file(path);
    const std::string name = "the progress image " + quoted(path);
    if (!png_header(png)) throw error(name + " is not a PNG file");
    const std::uint32_t width = be32(png, 16), height = be32(png, 20);
    const int depth = static_cast<unsigned char>(png[24]), colour = static_cast<unsigned char>(png[25]);
    if (width == 0 || height == 0 || width > progress_image_max_width || height > progress_image_max_height)
        throw error(name + " is " + std::to_string(width) + "x" + std::to_string(height) +
                    " pixels; the window shows at most " + std::to_string(progress_image_max_width) + "x" +
                    std::to_string(progress_image_max_height));
    if (depth != 8 || (colour != 6 && colour != 2))
        throw error(name + " is neither a 32-bit RGBA nor a 24-bit RGB PNG (8 bits, colour type 6 or 2)");
    return png;
}

}  // namespace onefile

// The resources of a Windows product and the resource section (.rsrc) that holds them.
//
// A product carries four resources, all with id 1 in language 0x409 (English, United States):
// the icon (the 256x256 PNG itself as the icon image, and the group that names it), the version
// resource and the manifest; one built with --progress-image a fifth, the progress window's
// picture (the PNG itself as RT_RCDATA 1), which the launcher decodes with WIC. Their bytes are those that windres made of the resource script of
// `onefile build`, except that texts beyond the Basic Multilingual Plane come out as proper
// UTF-16 surrogate pairs, counted as two units each in the lengths.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace onefile::image {

inline constexpr std::uint16_t rt_icon = 3;
inline constexpr std::uint16_t rt_group_icon = 14;
inline constexpr std::uint16_t rt_rcdata = 10;
inline constexpr std::uint16_t rt_version = 16;
inline constexpr std::uint16_t rt_manifest = 24;
inline constexpr std::uint16_t language_en_us = 0x409;

// One resource of the section, named by numbers.
struct resource {
    std::uint16_t type = 0, id = 0, language = language_en_us;
    std::string data;
};

// The texts and numbers of the version resource.
struct version_texts {
    std::array<std::uint16_t, 4> numbers{};   // FILEVERSION and PRODUCTVERSION: A, B, C, D
    std::u16string company;                   // CompanyName
    std::u16string product;                   // ProductName and FileDescription
    std::u16string version;                   // ProductVersion and FileVersion, as given
    std::u16string original_filename;         // OriginalFilename; InternalName without its extension
};

struct product_resources {
    std::string icon_png;    // a 256x256 32-bit PNG (the caller checks it: product/texts.h, read_icon)
    std::string manifest;    // the manifest's XML bytes
    version_texts version;
    std::string progress_png;   // the progress window's picture, or empty (texts.h, read_progress_image)
};

// The VS_VERSIONINFO block: VS_FIXEDFILEINFO (flags mask 0x3f, flags 0, OS VOS__WINDOWS32,
// type VFT_APP, subtype 0), a StringFileInfo with the table "040904B0" and a VarFileInfo with
// Translation 0x409, 1200. Throws onefile::error when a text makes a block longer than its
// 16-bit length field can say.
std::string version_resource(const version_texts& texts);

// A group icon (GRPICONDIR) of one 256x256 image, 1 plane, 32 bits per pixel, `image_size`
// bytes, the icon resource with id 1.
std::string icon_group(std::uint32_t image_size);

// The product's resources: icon 3/1, group icon 14/1, version 16/1, manifest 24/1, and with a
// progress picture RT_RCDATA 10/1.
std::vector<resource> product_resource_list(const product_resources& resources);

// The contents of a resource section at `rva` that holds `resources` (each type, id and
// language once): the directory tables of the three levels, the data entries, then the data,
// each aligned to 8 bytes. No time stamps, so the same resources give the same bytes. Throws
// onefile::error when two resources share type, id and language.
std::string resource_section(const std::vector<resource>& resources, std::uint32_t rva);

}  // namespace onefile::image

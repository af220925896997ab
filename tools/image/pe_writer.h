// The Windows product: a prebuilt launcher (a PE32+ image for x86-64, as mingw-w64 ld links it,
// stripped or with symbols) with its configuration block filled in, a resource section of the
// tool's own and the payload in a section of its own at the image's end.
//
// The product's sections are the prebuilt's, unchanged in place (their file data moves only
// when the section table must grow past the first section's data), then ".rsrc" and
// ".payload", both read-only initialized data. The payload's file data starts on a page
// boundary, and so does its address in the image, so that a launcher may map it from the file
// instead of reading it. A symbol table that the prebuilt carries moves behind the payload.
// Nothing follows but that: a signature that is added later comes after the sections and so
// covers the payload.
//
// The header fields that change: the number of sections, the symbol table's offset,
// SizeOfInitializedData, SizeOfImage, SizeOfHeaders, the subsystem, the resource directory,
// and the checksum, computed over the finished file. The time stamps stay the prebuilt's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/image/image.h"
#include "tools/image/resources.h"

namespace onefile::image {

enum class pe_subsystem : std::uint16_t {
    gui = 2,       // IMAGE_SUBSYSTEM_WINDOWS_GUI: no console of its own
    console = 3,   // IMAGE_SUBSYSTEM_WINDOWS_CUI
};

// The largest image that the format can describe: SizeOfImage, the section sizes and the file
// offsets are 32-bit.
inline constexpr std::uint64_t pe_size_limit = 0xffffffffu;

// A product laid out from a prebuilt launcher: first where everything goes, then the bytes.
class pe_writer {
public:
    // Checks the prebuilt image (`name` starts each message, e.g. the quoted path) and lays out
    // a product with these resources (see product_resource_list) and a payload of
    // `payload_size` bytes. Throws onefile::error, one line, when the prebuilt is no prebuilt
    // launcher (no .onecfg section, or already a product), is signed, is damaged or cut short,
    // carries data the product could not keep (an overlay that is no symbol table, a resource
    // section that is not its last one), has no room for two more section headers, or when the
    // payload is empty or too large for the 32-bit sizes of the format (the message names the
    // largest payload that fits). Keeps no reference to `prebuilt`.
    pe_writer(std::string_view prebuilt, const std::string& name, const std::vector<resource>& resources,
              std::uint64_t payload_size, pe_subsystem subsystem);

    // Where the payload will lie: for the configuration block, before write().
    const payload_location& payload() const { return payload_; }

    // How many bytes of configuration the .onecfg section holds.
    std::uint64_t config_capacity() const { return config_capacity_; }

    // The size of the file that write() gives.
    std::uint64_t file_size() const { return payload_.file_offset + payload_raw_size_ + tail_.size(); }

    // Writes the product to `out`: `config` at the start of .onecfg (the rest of it zero) and
    // `payload`, which must be payload_size bytes; the payload goes to `out` as given, without
    // a copy. Throws onefile::error when the configuration does not fit or the payload's size
    // differs from the planned one; what `out` throws passes through.
    void write(std::string_view config, std::string_view payload, const byte_sink& out) const;

    // The same, as one string (for small products and tests).
    std::string write(std::string_view config, std::string_view payload) const;

private:
    std::string head_;   // the file up to the payload, the configuration block zero, no checksum
    std::string tail_;   // after the payload's padding: the symbol table, when there is one
    payload_location payload_;
    std::uint64_t payload_raw_size_ = 0;
    std::uint64_t config_offset_ = 0, config_capacity_ = 0, checksum_offset_ = 0;
};

}  // namespace onefile::image

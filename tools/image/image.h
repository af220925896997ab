// Executable images of the onefile tool: the product executable written from a prebuilt launcher,
// and the reading of such files.
//
// A prebuilt launcher is a finished executable without a payload. It reserves its build
// configuration as a zero-filled section of its own, ".onecfg", whose bytes a writer fills in
// place. A writer adds what the tool adds: on Windows the resource section and a section that
// holds the payload (pe_writer.h); natively the payload appended at a page-aligned offset and
// named by a section header (elf_writer.h). Both name the payload's section ".payload", so the
// reader (reader.h) finds the payload of either kind of product the same way.
//
// Writing goes in two steps: a writer first lays the product out and says where the payload
// will lie, so that the caller can put that into the configuration block; then it writes the
// bytes, the configuration block among them. The same inputs always give the same bytes.
//
// Files: image.h (what they share), bytes.h (little-endian fields, for the files here),
// reader.* (reading PE and ELF images, the PE checksum), resources.* (the Windows resources and
// the resource section), config_block.* (the configuration block written into ".onecfg"),
// pe_writer.*, elf_writer.*.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace onefile::image {

// The section that a prebuilt launcher reserves for its configuration block.
inline constexpr std::string_view config_section_name = ".onecfg";
// The section of a product that holds the payload.
inline constexpr std::string_view payload_section_name = ".payload";
// The payload's file offset is a multiple of this, so that a launcher can map it.
inline constexpr std::uint64_t page_size = 4096;

// Where the payload lies in a product.
struct payload_location {
    std::uint64_t file_offset = 0;   // a multiple of page_size
    std::uint64_t size = 0;          // the payload's bytes, without padding
    std::uint32_t rva = 0;           // Windows: where the image maps it (page-aligned); ELF: 0, not mapped
};

// Where a writer puts the product's bytes: called with each piece in order.
using byte_sink = std::function<void(std::string_view)>;

}  // namespace onefile::image

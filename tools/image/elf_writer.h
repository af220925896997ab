// The native product: a prebuilt launcher (a 64-bit ELF executable for x86-64, stripped or not)
// with its configuration block filled in and the payload appended.
//
// The prebuilt's bytes stay where they are, .onecfg filled in place. The payload follows on a
// page boundary, so that the launcher can map its own file at that offset; after it come the
// section names and the section header table, written anew with one more section, ".payload"
// (not loaded, no address), which names the payload for the tool's reader and for readelf. The
// prebuilt's own section header table and names are left out when they end its file, as the
// linker and strip place them; elsewhere they stay, unused. No segment changes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/image/image.h"

namespace onefile::image {

class elf_writer {
public:
    // Checks the prebuilt executable (`name` starts each message, e.g. the quoted path) and
    // lays out a product with a payload of `payload_size` bytes. Throws onefile::error, one
    // line, when it is no prebuilt launcher (no section headers, no .onecfg section with data,
    // or already a product), is damaged or cut short, or the payload is empty. Keeps no
    // reference to `prebuilt`.
    elf_writer(std::string_view prebuilt, const std::string& name, std::uint64_t payload_size);

    // Where the payload will lie: for the configuration block, before write(). rva is 0.
    const payload_location& payload() const { return payload_; }

    // How many bytes of configuration the .onecfg section holds.
    std::uint64_t config_capacity() const { return config_capacity_; }

    // The size of the file that write() gives.
    std::uint64_t file_size() const { return payload_.file_offset + payload_.size + tail_.size(); }

    // Writes the product to `out`: `config` at the start of .onecfg (the rest of it zero) and
    // `payload`, which must be payload_size bytes, as given. Throws onefile::error when the
    // configuration does not fit or the payload's size differs from the planned one.
    void write(std::string_view config, std::string_view payload, const byte_sink& out) const;

    // The same, as one string (for small products and tests).
    std::string write(std::string_view config, std::string_view payload) const;

private:
    std::string head_;   // the file up to the payload, the configuration block zero
    std::string tail_;   // the section names and the section header table
    payload_location payload_;
    std::uint64_t config_offset_ = 0, config_capacity_ = 0;
};

}  // namespace onefile::image

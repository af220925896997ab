// Reading executable images: the headers and sections of a 64-bit Windows image (PE32+ for
// x86-64) and of a 64-bit ELF file for x86-64, the resource tree and the checksum of a Windows
// image, and where a product written by the writers carries its payload.
//
// A reader works over the file's bytes, which must outlive it. Everything it reports was
// checked to lie inside the file: a file that is no such image, or names anything outside
// itself, is refused with onefile::error, one line that starts with the name it was given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/image/image.h"

namespace onefile::image {

// ---- the PE checksum ---------------------------------------------------------------------------

// The checksum of the optional header (CheckSum), computed piece by piece in file order: the
// 16-bit little-endian words of the file summed with end-around carry, folded to 16 bits, plus
// the file's length. The stored field itself must be added as four zero bytes.
class pe_checksum {
public:
    // The next bytes of the file.
    void add(std::string_view bytes);
    // The next `count` bytes of the file, all zero (padding).
    void add_zeros(std::uint64_t count);
    // The checksum of everything added so far, as the header stores it.
    std::uint32_t value() const;

private:
    std::uint64_t sum_ = 0;
    std::uint64_t length_ = 0;
};

// The checksum of a whole image whose CheckSum field lies at `field_offset`.
std::uint32_t pe_checksum_of(std::string_view file, std::uint64_t field_offset);

// ---- Windows images ----------------------------------------------------------------------------

struct pe_section {
    std::string name;                  // up to eight characters
    std::uint32_t virtual_address = 0, virtual_size = 0;
    std::uint32_t raw_offset = 0, raw_size = 0;   // PointerToRawData, SizeOfRawData
    std::uint32_t characteristics = 0;
    std::uint64_t header_offset = 0;   // of its entry in the section table

    // The bytes of the section that the image maps from the file.
    std::uint32_t mapped_size() const {
        return virtual_size != 0 && virtual_size < raw_size ? virtual_size : raw_size;
    }
};

// A resource's type or name: a number, or a text (named resources).
struct resource_name {
    std::uint16_t id = 0;
    std::u16string text;   // empty for a number
    bool operator==(const resource_name&) const = default;
};

struct resource_entry {
    resource_name type, name;
    std::uint16_t language = 0;
    std::uint32_t code_page = 0;
    std::string_view data;   // inside the file
};

// Indexes of the optional header's data directories.
enum pe_directory : unsigned {
    pe_resource_directory = 2,
    pe_certificate_directory = 4,   // its address is a file offset
    pe_debug_directory = 6,
};

class pe_file {
public:
    // Reads the headers and the section table; `name` starts each message.
    pe_file(std::string_view data, std::string name);

    std::string_view data() const { return data_; }
    const std::string& name() const { return name_; }

    std::uint64_t coff_header_offset() const { return coff_; }        // after "PE\0\0"
    std::uint64_t optional_header_offset() const { return optional_; }
    std::uint64_t section_table_offset() const { return table_; }
    std::uint64_t checksum_offset() const { return optional_ + 64; }

    std::uint16_t subsystem() const { return subsystem_; }
    std::uint32_t file_alignment() const { return file_alignment_; }
    std::uint32_t section_alignment() const { return section_alignment_; }
    std::uint32_t size_of_image() const { return size_of_image_; }
    std::uint32_t size_of_headers() const { return size_of_headers_; }
    std::uint32_t size_of_initialized_data() const { return size_of_initialized_data_; }
    std::uint32_t symbol_table_offset() const { return symbol_table_; }   // 0: none
    std::uint32_t symbol_count() const { return symbol_count_; }
    std::uint32_t stored_checksum() const { return stored_checksum_; }
    std::uint32_t computed_checksum() const { return pe_checksum_of(data_, checksum_offset()); }

    struct directory {
        std::uint32_t address = 0, size = 0;
    };
    std::uint32_t directory_count() const { return directory_count_; }
    // The data directory at `index`; empty past the ones the header has.
    directory data_directory(unsigned index) const;
    std::uint64_t directory_offset(unsigned index) const { return optional_ + 112 + 8 * std::uint64_t(index); }

    const std::vector<pe_section>& sections() const { return sections_; }
    const pe_section* find_section(std::string_view name) const;

    // The file offset of the `size` bytes at `rva`, when one section's file data holds them all.
    std::optional<std::uint64_t> offset_of(std::uint32_t rva, std::uint32_t size) const;

    // The resource tree's leaves (type, name, language), in the tree's order; none without a
    // resource directory. Throws onefile::error when the tree is damaged.
    std::vector<resource_entry> resources() const;

private:
    std::string_view data_;
    std::string name_;
    std::uint64_t coff_ = 0, optional_ = 0, table_ = 0;
    std::uint16_t subsystem_ = 0;
    std::uint32_t file_alignment_ = 0, section_alignment_ = 0, size_of_image_ = 0, size_of_headers_ = 0;
    std::uint32_t size_of_initialized_data_ = 0;
    std::uint32_t symbol_table_ = 0, symbol_count_ = 0, stored_checksum_ = 0, directory_count_ = 0;
    std::vector<pe_section> sections_;
};

// ---- ELF files ---------------------------------------------------------------------------------

inline constexpr std::uint32_t elf_progbits = 1, elf_strtab = 3, elf_nobits = 8;
inline constexpr std::uint64_t elf_alloc = 2;   // sh_flags: occupies memory at run time

struct elf_section {
    std::string name;
    std::uint32_t name_offset = 0, type = 0, link = 0, info = 0;
    std::uint64_t flags = 0, address = 0, offset = 0, size = 0, alignment = 0, entry_size = 0;
    std::uint64_t header_offset = 0;   // of its entry in the section header table

    // The bytes the file holds for it (none for SHT_NOBITS).
    std::uint64_t file_size() const { return type == elf_nobits ? 0 : size; }
};

struct elf_segment {
    std::uint32_t type = 0, flags = 0;
    std::uint64_t offset = 0, file_size = 0, address = 0, memory_size = 0;
};

class elf_file {
public:
    // Reads the ELF header, the program headers and the section headers with their names.
    elf_file(std::string_view data, std::string name);

    std::string_view data() const { return data_; }
    const std::string& name() const { return name_; }

    std::uint64_t section_header_offset() const { return shoff_; }
    std::uint16_t section_name_index() const { return shstrndx_; }   // of the section names' table
    const std::vector<elf_section>& sections() const { return sections_; }
    const std::vector<elf_segment>& segments() const { return segments_; }
    const elf_section* find_section(std::string_view name) const;

private:
    std::string_view data_;
    std::string name_;
    std::uint64_t shoff_ = 0;
    std::uint16_t shstrndx_ = 0;
    std::vector<elf_section> sections_;
    std::vector<elf_segment> segments_;
};

// ---- either ------------------------------------------------------------------------------------

enum class image_format { unknown, pe, elf };

// What the file's first bytes say it is (not checked further).
image_format format_of(std::string_view file);

// Where the payload section of a product lies: nullopt when the image has none; throws
// onefile::error when the file is no image of either kind or is damaged.
std::optional<payload_location> find_payload(std::string_view file, const std::string& name);

// The bytes of the configuration section (config_section_name) of a launcher, prebuilt or
// product: nullopt when the image has none; throws as find_payload does.
std::optional<std::string_view> find_config_section(std::string_view file, const std::string& name);

}  // namespace onefile::image

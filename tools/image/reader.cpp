#include "tools/image/reader.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "tools/image/bytes.h"
#include "tools/onefile.h"

namespace onefile::image {

using detail::byte_reader;
using detail::hex;

namespace {

std::uint64_t fold16(std::uint64_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return sum;
}

}  // namespace

// ---- the PE checksum ---------------------------------------------------------------------------

static_assert(std::endian::native == std::endian::little, "the checksum loads words as the host stores them");

void pe_checksum::add(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    if (n == 0) return;
    std::uint64_t sum = 0;
    if (length_ & 1) {   // the high byte of the word the last piece began
        sum += std::uint64_t(p[0]) << 8;
        ++p;
        --n;
    }
    // Eight bytes at a time: each 32-bit half is two words, and 2^16 is 1 modulo 0xffff, so
    // summing halves gives the same folded sum as summing words.
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t x;
        std::memcpy(&x, p, 8);
        sum += (x & 0xffffffffu) + (x >> 32);
    }
    for (; n >= 2; p += 2, n -= 2) sum += std::uint64_t(p[0]) | (std::uint64_t(p[1]) << 8);
    if (n == 1) sum += p[0];   // a low byte; its high byte comes with the next piece
    sum_ = fold16(sum_ + fold16(sum));
    length_ += bytes.size();
}

void pe_checksum::add_zeros(std::uint64_t count) { length_ += count; }

std::uint32_t pe_checksum::value() const {
    return static_cast<std::uint32_t>(fold16(sum_) + length_);
}

std::uint32_t pe_checksum_of(std::string_view file, std::uint64_t field_offset) {
    pe_checksum sum;
    if (field_offset + 4 > file.size()) {
        sum.add(file);
        return sum.value();
    }
    sum.add(file.substr(0, static_cast<std::size_t>(field_offset)));
    sum.add_zeros(4);
    sum.add(file.substr(static_cast<std::size_t>(field_offset + 4)));
    return sum.value();
}

// ---- Windows images ----------------------------------------------------------------------------

pe_file::pe_file(std::string_view data, std::string name) : data_(data), name_(std::move(name)) {
    const byte_reader in(data_, name_);
    if (data_.size() < 64 || data_[0] != 'M' || data_[1] != 'Z') throw error(name_ + " is not a Windows executable");
    const std::uint64_t pe = in.u32(0x3c, "PE header offset");
    if (!in.holds(pe, 24) || in.u32(pe, "PE signature") != 0x4550)
        throw error(name_ + " is not a Windows executable (it has no PE header)");
    coff_ = pe + 4;
    const std::uint16_t machine = in.u16(coff_, "file header");
    if (machine != 0x8664) throw error(name_ + " is not an x86-64 Windows executable (machine " + hex(machine) + ")");
    const std::uint16_t count = in.u16(coff_ + 2, "file header");
    symbol_table_ = in.u32(coff_ + 8, "file header");
    symbol_count_ = in.u32(coff_ + 12, "file header");
    const std::uint16_t optional_size = in.u16(coff_ + 16, "file header");
    optional_ = coff_ + 20;
    if (in.u16(optional_, "optional header") != 0x20b)
        throw error(name_ + " is not a 64-bit (PE32+) Windows executable");
    in.bytes(optional_, optional_size, "optional header");
    if (optional_size < 112) in.damaged("its optional header is too short");
    section_alignment_ = in.u32(optional_ + 32, "optional header");
    file_alignment_ = in.u32(optional_ + 36, "optional header");
    size_of_image_ = in.u32(optional_ + 56, "optional header");
    size_of_headers_ = in.u32(optional_ + 60, "optional header");
    size_of_initialized_data_ = in.u32(optional_ + 8, "optional header");
    stored_checksum_ = in.u32(optional_ + 64, "optional header");
    subsystem_ = in.u16(optional_ + 68, "optional header");
    directory_count_ = in.u32(optional_ + 108, "optional header");
    if (directory_count_ > 16 || 112 + 8 * std::uint64_t(directory_count_) > optional_size)
        in.damaged("its optional header does not hold its " + std::to_string(directory_count_) + " data directories");
    if (!detail::is_power_of_two(file_alignment_) || file_alignment_ < 512 || file_alignment_ > 65536)
        in.damaged("its file alignment " + hex(file_alignment_) + " is no power of two from 512 to 64 KiB");
    if (!detail::is_power_of_two(section_alignment_) || section_alignment_ < file_alignment_)
        in.damaged("its section alignment " + hex(section_alignment_) + " is no power of two of at least the file alignment");

    table_ = optional_ + optional_size;
    in.bytes(table_, 40 * std::uint64_t(count), "section table");
    // Long names ("/N") stand in the string table after the symbol table, as the linker writes
    // them for the debug sections of an image with symbols.
    const std::uint64_t strings = symbol_table_ == 0 ? 0 : symbol_table_ + 18 * std::uint64_t(symbol_count_);
    for (std::uint64_t i = 0; i < count; ++i) {
        pe_section s;
        s.header_offset = table_ + 40 * i;
        const std::string_view raw_name = in.bytes(s.header_offset, 8, "section table");
        s.name.assign(raw_name.data(), strnlen(raw_name.data(), 8));
        if (s.name.size() > 1 && s.name[0] == '/' && strings != 0) {
            std::uint64_t at = strings + std::strtoull(s.name.c_str() + 1, nullptr, 10);
            std::string long_name;
            while (in.holds(at, 1) && data_[at] != 0 && long_name.size() < 256) long_name.push_back(data_[at++]);
            if (!long_name.empty()) s.name = long_name;
        }
        s.virtual_size = in.u32(s.header_offset + 8, "section table");
        s.virtual_address = in.u32(s.header_offset + 12, "section table");
        s.raw_size = in.u32(s.header_offset + 16, "section table");
        s.raw_offset = in.u32(s.header_offset + 20, "section table");
        s.characteristics = in.u32(s.header_offset + 36, "section table");
        if (s.raw_size != 0) in.bytes(s.raw_offset, s.raw_size, "section " + s.name);
        sections_.push_back(std::move(s));
    }
}

pe_file::directory pe_file::data_directory(unsigned index) const {
    if (index >= directory_count_) return {};
    const byte_reader in(data_, name_);
    return {in.u32(directory_offset(index), "data directory"), in.u32(directory_offset(index) + 4, "data directory")};
}

const pe_section* pe_file::find_section(std::string_view name) const {
    for (const auto& s : sections_)
        if (s.name == name) return &s;
    return nullptr;
}

std::optional<std::uint64_t> pe_file::offset_of(std::uint32_t rva, std::uint32_t size) const {
    for (const auto& s : sections_) {
        if (rva < s.virtual_address) continue;
        const std::uint64_t inside = rva - s.virtual_address;
        if (inside + size <= s.mapped_size()) return s.raw_offset + inside;
    }
    return std::nullopt;
}

std::vector<resource_entry> pe_file::resources() const {
    std::vector<resource_entry> out;
    const directory root_dir = data_directory(pe_resource_directory);
    if (root_dir.address == 0) return out;
    const byte_reader in(data_, name_);
    const auto root = offset_of(root_dir.address, 16);
    if (!root) in.damaged("its resource directory lies outside its sections");
    // Every table and name of the tree lies in the section that holds the root.
    std::uint64_t end = 0;
    for (const auto& s : sections_)
        if (*root >= s.raw_offset && *root < std::uint64_t(s.raw_offset) + s.mapped_size()) end = s.raw_offset + s.mapped_size();
    const auto at = [&](std::uint32_t offset, std::uint64_t size, const char* what) {
        const std::uint64_t where = *root + (offset & 0x7fffffffu);
        if (where + size > end) in.damaged(std::string("its resource ") + what + " lies outside the resource section");
        return where;
    };
    const auto name_of = [&](std::uint32_t field) {
        resource_name name;
        if (!(field & 0x80000000u)) {
            name.id = static_cast<std::uint16_t>(field);
            return name;
        }
        const std::uint64_t where = at(field, 2, "name");
        const std::uint16_t length = in.u16(where, "resource name");
        at(field, 2 + 2 * std::uint64_t(length), "name");
        for (std::uint16_t i = 0; i < length; ++i) name.text.push_back(static_cast<char16_t>(in.u16(where + 2 + 2 * i, "resource name")));
        return name;
    };
    // The three levels: type, name, language; a leaf only at the third.
    const auto entries = [&](std::uint32_t table, auto&& each) {
        const std::uint64_t where = at(table, 16, "directory");
        const std::uint64_t count = std::uint64_t(in.u16(where + 12, "resource directory")) + in.u16(where + 14, "resource directory");
        at(table, 16 + 8 * count, "directory");
        for (std::uint64_t i = 0; i < count; ++i)
            each(in.u32(where + 16 + 8 * i, "resource directory"), in.u32(where + 20 + 8 * i, "resource directory"));
    };
    const auto subdirectory = [&](std::uint32_t target) {
        if (!(target & 0x80000000u)) in.damaged("its resource tree has a leaf above the language level");
        return target & 0x7fffffffu;
    };
    entries(0, [&](std::uint32_t type_field, std::uint32_t type_target) {
        const resource_name type = name_of(type_field);
        entries(subdirectory(type_target), [&](std::uint32_t name_field, std::uint32_t name_target) {
            const resource_name name = name_of(name_field);
            entries(subdirectory(name_target), [&](std::uint32_t language, std::uint32_t leaf) {
                if (leaf & 0x80000000u) in.damaged("its resource tree is deeper than three levels");
                const std::uint64_t entry = at(leaf, 16, "data entry");
                const std::uint32_t rva = in.u32(entry, "resource data entry");
                const std::uint32_t size = in.u32(entry + 4, "resource data entry");
                const auto data = offset_of(rva, size);
                if (!data) in.damaged("a resource's data lies outside its sections");
                out.push_back({type, name, static_cast<std::uint16_t>(language), in.u32(entry + 8, "resource data entry"),
                               in.bytes(*data, size, "resource data")});
            });
        });
    });
    return out;
}

// ---- ELF files ---------------------------------------------------------------------------------

elf_file::elf_file(std::string_view data, std::string name) : data_(data), name_(std::move(name)) {
    const byte_reader in(data_, name_);
    if (data_.size() < 64 || data_.substr(0, 4) != std::string_view("\x7f" "ELF", 4)) throw error(name_ + " is not an ELF file");
    if (data_[4] != 2) throw error(name_ + " is not a 64-bit ELF file");
    if (data_[5] != 1) throw error(name_ + " is not a little-endian ELF file");
    const std::uint16_t type = in.u16(16, "ELF header"), machine = in.u16(18, "ELF header");
    if (machine != 62) throw error(name_ + " is not an ELF file for x86-64 (machine " + std::to_string(machine) + ")");
    if (type != 2 && type != 3) throw error(name_ + " is not an ELF executable (type " + std::to_string(type) + ")");
    const std::uint64_t phoff = in.u64(32, "ELF header");
    shoff_ = in.u64(40, "ELF header");
    const std::uint16_t phentsize = in.u16(54, "ELF header"), phnum = in.u16(56, "ELF header");
    const std::uint16_t shentsize = in.u16(58, "ELF header"), shnum = in.u16(60, "ELF header");
    shstrndx_ = in.u16(62, "ELF header");

    if (phnum != 0) {
        if (phentsize != 56) in.damaged("its program headers are not 56 bytes each");
        in.bytes(phoff, 56 * std::uint64_t(phnum), "program header table");
        for (std::uint64_t i = 0; i < phnum; ++i) {
            const std::uint64_t at = phoff + 56 * i;
            elf_segment s;
            s.type = in.u32(at, "program header");
            s.flags = in.u32(at + 4, "program header");
            s.offset = in.u64(at + 8, "program header");
            s.address = in.u64(at + 16, "program header");
            s.file_size = in.u64(at + 32, "program header");
            s.memory_size = in.u64(at + 40, "program header");
            if (s.file_size != 0) in.bytes(s.offset, s.file_size, "segment " + std::to_string(i));
            segments_.push_back(s);
        }
    }
    if (shoff_ == 0) return;   // no section headers
    if (shnum == 0) throw error(name_ + " numbers its sections in the extended form, which is not supported");
    if (shentsize != 64) in.damaged("its section headers are not 64 bytes each");
    if (shstrndx_ == 0xffff || shstrndx_ >= shnum) in.damaged("its section names' index " + std::to_string(shstrndx_) + " names no section");
    in.bytes(shoff_, 64 * std::uint64_t(shnum), "section header table");
    for (std::uint64_t i = 0; i < shnum; ++i) {
        const std::uint64_t at = shoff_ + 64 * i;
        elf_section s;
        s.header_offset = at;
        s.name_offset = in.u32(at, "section header");
        s.type = in.u32(at + 4, "section header");
        s.flags = in.u64(at + 8, "section header");
        s.address = in.u64(at + 16, "section header");
        s.offset = in.u64(at + 24, "section header");
        s.size = in.u64(at + 32, "section header");
        s.link = in.u32(at + 40, "section header");
        s.info = in.u32(at + 44, "section header");
        s.alignment = in.u64(at + 48, "section header");
        s.entry_size = in.u64(at + 56, "section header");
        if (s.type != 0) in.bytes(s.offset, s.file_size(), "section " + std::to_string(i));
        sections_.push_back(s);
    }
    const elf_section& names = sections_[shstrndx_];
    if (names.type != elf_strtab) in.damaged("its section names' table is no string table");
    const std::string_view table = in.bytes(names.offset, names.size, "section names' table");
    for (auto& s : sections_) {
        const auto end = s.name_offset < table.size() ? table.find('\0', s.name_offset) : std::string_view::npos;
        if (end == std::string_view::npos) in.damaged("a section's name lies outside the section names' table");
        s.name = std::string(table.substr(s.name_offset, end - s.name_offset));
    }
}

const elf_section* elf_file::find_section(std::string_view name) const {
    for (const auto& s : sections_)
        if (s.name == name) return &s;
    return nullptr;
}

// ---- either ------------------------------------------------------------------------------------

image_format format_of(std::string_view file) {
    if (file.size() >= 2 && file[0] == 'M' && file[1] == 'Z') return image_format::pe;
    if (file.size() >= 4 && file.substr(0, 4) == std::string_view("\x7f" "ELF", 4)) return image_format::elf;
    return image_format::unknown;
}

std::optional<payload_location> find_payload(std::string_view file, const std::string& name) {
    switch (format_of(file)) {
    case image_format::pe: {
        const pe_file pe(file, name);
        const pe_section* s = pe.find_section(payload_section_name);
        if (!s) return std::nullopt;
        if (s->virtual_size > s->raw_size) byte_reader(file, name).damaged("its payload section holds less than its size");
        return payload_location{s->raw_offset, s->virtual_size, s->virtual_address};
    }
    case image_format::elf: {
        const elf_file elf(file, name);
        const elf_section* s = elf.find_section(payload_section_name);
        if (!s) return std::nullopt;
        if (s->type != elf_progbits) byte_reader(file, name).damaged("its payload section holds no data");
        return payload_location{s->offset, s->size, 0};
    }
    case image_format::unknown:
        break;
    }
    throw error(name + " is neither a Windows nor an ELF executable");
}

std::optional<std::string_view> find_config_section(std::string_view file, const std::string& name) {
    switch (format_of(file)) {
    case image_format::pe: {
        const pe_file pe(file, name);
        const pe_section* s = pe.find_section(config_section_name);
        if (!s) return std::nullopt;
        const std::uint64_t size = s->virtual_size != 0 ? std::min<std::uint64_t>(s->raw_size, s->virtual_size) : s->raw_size;
        if (s->raw_offset > file.size() || size > file.size() - s->raw_offset)
            byte_reader(file, name).damaged("its configuration section lies past its end");
        return file.substr(s->raw_offset, size);
    }
    case image_format::elf: {
        const elf_file elf(file, name);
        const elf_section* s = elf.find_section(config_section_name);
        if (!s) return std::nullopt;
        if (s->offset > file.size() || s->file_size() > file.size() - s->offset)
            byte_reader(file, name).damaged("its configuration section lies past its end");
        return file.substr(s->offset, s->file_size());
    }
    case image_format::unknown:
        break;
    }
    throw error(name + " is neither a Windows nor an ELF executable");
}

}  // namespace onefile::image

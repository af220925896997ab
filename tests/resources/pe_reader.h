// A small reader of PE32+ images for the tests: the header fields that the launcher's image
// settings fix, the section names, the resource tree, and the version resource's blocks. Plain C++ over the file's
// bytes, so it works the same natively and under Wine. Throws std::runtime_error on a malformed
// image.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pe {

using bytes = std::vector<std::uint8_t>;

// Binary mode keeps Windows from translating line ends, which would shift every offset. An empty
// file gives an empty vector, not an error.
inline bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Number reads from the image come through here, so a truncated file throws instead of being read
// past its end. Bytes are taken from the highest down: 34 12 gives 0x12, then 0x1234.
inline std::uint64_t le(const bytes& data, std::size_t at, int size) {
    if (at + static_cast<std::size_t>(size) > data.size()) throw std::runtime_error("read past the end");
    std::uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = (value << 8) | data[at + static_cast<std::size_t>(i)];
    return value;
}
inline std::uint16_t u16(const bytes& d, std::size_t at) { return static_cast<std::uint16_t>(le(d, at, 2)); }
inline std::uint32_t u32(const bytes& d, std::size_t at) { return static_cast<std::uint32_t>(le(d, at, 4)); }
inline std::uint64_t u64(const bytes& d, std::size_t at) { return le(d, at, 8); }

struct headers {
    std::uint16_t machine = 0;
    std::uint32_t timestamp = 0;
    std::uint16_t magic = 0;
    std::uint16_t os_major = 0, os_minor = 0, subsystem_major = 0, subsystem_minor = 0;
    std::uint16_t subsystem = 0, dll_characteristics = 0;
    std::uint32_t symbol_count = 0;  // entries of the COFF symbol table; none in a stripped image
    std::uint64_t stack_reserve = 0, stack_commit = 0, heap_reserve = 0, heap_commit = 0;
};

// The defaulted comparison orders by type, then id, which is the order of the map in image.
struct resource_key {
    std::uint32_t type = 0, id = 0;
    auto operator<=>(const resource_key&) const = default;
};

// The constructor does all the parsing and throws on a malformed file, so an existing object is
// complete and its accessors just hand out stored results.
class image {
public:
    explicit image(bytes data) : data_(std::move(data)) {
        // 0x40 bytes is the whole DOS header, including the PE header's offset at 0x3c.
        if (data_.size() < 0x40 || data_[0] != 'M' || data_[1] != 'Z') throw std::runtime_error("no MZ header");
        const std::size_t pe = u32(data_, 0x3c);
        if (u32(data_, pe) != 0x4550) throw std::runtime_error("no PE signature");
        // The COFF header follows the 4-byte signature and is itself 20 bytes long.
        const std::size_t coff = pe + 4, opt = coff + 20;
        h_.machine = u16(data_, coff);
        const std::uint16_t sections = u16(data_, coff + 2);
        h_.timestamp = u32(data_, coff + 4);
        const std::uint32_t symbol_table = u32(data_, coff + 8);
        h_.symbol_count = u32(data_, coff + 12);
        const std::uint16_t opt_size = u16(data_, coff + 16);
        h_.magic = u16(data_, opt);
        // The 64-bit size fields and the offsets after them hold for PE32+ alone, so other images
        // are refused before those are read.
        if (h_.magic != 0x20b) throw std::runtime_error("not PE32+");
        h_.os_major = u16(data_, opt + 40);
        h_.os_minor = u16(data_, opt + 42);
        h_.subsystem_major = u16(data_, opt + 48);
        h_.subsystem_minor = u16(data_, opt + 50);
        h_.subsystem = u16(data_, opt + 68);
        h_.dll_characteristics = u16(data_, opt + 70);
        h_.stack_reserve = u64(data_, opt + 72);
        h_.stack_commit = u64(data_, opt + 80);
        h_.heap_reserve = u64(data_, opt + 88);
        h_.heap_commit = u64(data_, opt + 96);
        const std::uint32_t directories = u32(data_, opt + 108);
        for (std::size_t s = 0; s < sections; ++s) {
            // Section headers are 40 bytes each and start after the optional header, whose length
            // is taken from the file.
            const std::size_t at = opt + opt_size + 40 * s;
            // The size is the larger of the virtual and the raw one, as either may exceed the
            // other: 0x1234 in memory and 0x1400 in the file give 0x1400.
            sections_.push_back({u32(data_, at + 12), std::max(u32(data_, at + 8), u32(data_, at + 16)),
                                 u32(data_, at + 20)});
            // Needs h_.symbol_count, set above, to find the string table.
            section_names_.push_back(section_name(at, symbol_table));
        }
        // The resource directory has index 2, so there must be at least three. This comes after
        // the section loop because read_resources maps addresses through sections_.
        if (directories > 2) {
            const std::uint32_t rsrc = u32(data_, opt + 112 + 2 * 8);
            if (rsrc != 0) read_resources(rsrc);
        }
    }

    // This and the next two accessors return references into the image, valid while it lives.
    const headers& header() const { return h_; }
    const std::vector<std::string>& section_names() const { return section_names_; }
    const std::map<resource_key, bytes>& resources() const { return resources_; }

    std::optional<bytes> resource(std::uint32_t type, std::uint32_t id) const {
        auto it = resources_.find({type, id});
        if (it == resources_.end()) return std::nullopt;
        return it->second;
    }

private:
    struct section { std::uint32_t rva, size, offset; };

    // Turns an address in the loaded image into a file position: with a section at rva 0x3000 and
    // offset 0x1A00, 0x3010 gives 0x1A10.
    std::size_t offset_of(std::uint32_t rva) const {
        for (const auto& s : sections_)
            if (rva >= s.rva && rva < s.rva + s.size) return s.offset + (rva - s.rva);
        throw std::runtime_error("address outside every section");
    }

    // Eight bytes padded with NULs, or "/N": offset N into the string table that follows the
    // symbol table (the linker's form for longer names such as ".debug_info").
    std::string section_name(std::size_t at, std::uint32_t symbol_table) const {
        if (at + 8 > data_.size()) throw std::runtime_error("section header past the end");
        std::string name(reinterpret_cast<const char*>(&data_[at]), 8);
        // Cuts at the first NUL; a name that fills all eight bytes has none and stays whole.
        name.resize(std::strlen(name.c_str()));
        if (name.empty() || name[0] != '/') return name;
        if (symbol_table == 0) throw std::runtime_error("long section name without a string table");
        // A symbol entry takes 18 bytes. With the table at 4096, 10 symbols and "/4", the name
        // starts at 4096 + 180 + 4 = 4280.
        std::size_t p = symbol_table + 18 * std::size_t(h_.symbol_count) + std::stoul(name.substr(1));
        std::string long_name;
        for (; p < data_.size() && data_[p] != 0; ++p) long_name.push_back(static_cast<char>(data_[p]));
        return long_name;
    }

    // Three levels: type, name, language. Named entries are skipped; the tests use ids only.
    void read_resources(std::uint32_t root_rva) {
        // Offsets inside the tree count from this root, except the data's own address, which is an
        // rva.
        const std::size_t root = offset_of(root_rva);
        const auto entries = [&](std::size_t dir, auto&& each) {
            // Named and numbered entries are counted separately but stand in one array after the
            // 16-byte directory header, 8 bytes each.
            const std::size_t count = std::size_t(u16(data_, dir + 12)) + u16(data_, dir + 14);
            for (std::size_t i = 0; i < count; ++i) {
                const std::uint32_t name = u32(data_, dir + 16 + 8 * i);
                const std::uint32_t target = u32(data_, dir + 16 + 8 * i + 4);
                if (!(name & 0x80000000u)) each(name, target);
            }
        };
        entries(root, [&](std::uint32_t type, std::uint32_t t1) {
            // The high bit marks a subdirectory; a leaf at this level or the next is passed over.
            if (!(t1 & 0x80000000u)) return;
            entries(root + (t1 & 0x7fffffffu), [&](std::uint32_t id, std::uint32_t t2) {
                if (!(t2 & 0x80000000u)) return;
                entries(root + (t2 & 0x7fffffffu), [&](std::uint32_t, std::uint32_t t3) {
                    // The first language of a type and id wins; later ones are ignored.
                    if (t3 & 0x80000000u || resources_.count({type, id})) return;
                    const std::size_t entry = root + t3;
                    const std::size_t at = offset_of(u32(data_, entry));
                    const std::uint32_t size = u32(data_, entry + 4);
                    if (at + size > data_.size()) throw std::runtime_error("resource past the end");
                    resources_[{type, id}] = bytes(data_.begin() + static_cast<long>(at),
                                                   data_.begin() + static_cast<long>(at + size));
                });
            });
        });
    }

    bytes data_;
    headers h_;
    std::vector<section> sections_;
    std::vector<std::string> section_names_;
    std::map<resource_key, bytes> resources_;
};

// One block of a version resource: key, value bytes, text flag and the blocks inside it.
struct version_block {
    std::u16string key;
    bytes value;
    bool text = false;
    std::vector<version_block> children;

    // Looks at direct children only and compares case exactly. The pointer goes into children, so
    // it lasts no longer than this block.
    const version_block* child(std::u16string_view name) const {
        for (const auto& c : children)
            if (c.key == name) return &c;
        return nullptr;
    }
    // Drops the closing NULs, so 41 00 00 00 reads as u"A".
    std::u16string text_value() const {
        std::u16string out;
        for (std::size_t i = 0; i + 1 < value.size(); i += 2) out.push_back(char16_t(value[i] | (value[i + 1] << 8)));
        while (!out.empty() && out.back() == 0) out.pop_back();
        return out;
    }
};

inline std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t(3); }

// Reads the header of three 16-bit words, the key, the value and then, recursively, the children.
// Padding is counted from the start of data, so calls pass the whole resource and a position, not
// a slice.
inline version_block parse_version_block(const bytes& data, std::size_t at) {
    version_block block;
    const std::size_t length = u16(data, at), value_length = u16(data, at + 2);
    block.text = u16(data, at + 4) == 1;
    const std::size_t end = at + length;
    if (length < 6 || end > data.size()) throw std::runtime_error("bad version block length");
    std::size_t p = at + 6;
    for (; p + 1 < end; p += 2) {
        const char16_t unit = u16(data, p);
        if (unit == 0) break;
        block.key.push_back(unit);
    }
    // Steps over the key's NUL and the padding. For VS_VERSION_INFO at 0, the 15 units end at 36,
    // the NUL at 38, and the value starts at 40.
    p = align4(p + 2);
    // A text block gives its value length in UTF-16 units, a binary one in bytes.
    const std::size_t value_bytes = block.text ? 2 * value_length : value_length;
    if (p + value_bytes > end) throw std::runtime_error("bad version value length");
    block.value = bytes(data.begin() + static_cast<long>(p), data.begin() + static_cast<long>(p + value_bytes));
    p = align4(p + value_bytes);
    while (p < end) {
        // A child length below 6 throws in this call, so p moves forward on each round.
        block.children.push_back(parse_version_block(data, p));
        const std::size_t child_length = u16(data, p);
        if (child_length == 0) break;
        p = align4(p + child_length);
    }
    return block;
}

}  // namespace pe

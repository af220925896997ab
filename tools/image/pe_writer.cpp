#include "tools/image/pe_writer.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "tools/image/bytes.h"
#include "tools/image/reader.h"
#include "tools/onefile.h"

namespace onefile::image {

using detail::align_up;
using detail::byte_reader;
using detail::all_zero;
using detail::hex;
using detail::place;
using detail::put_u32;

namespace {

constexpr std::uint64_t section_header_size = 40;
constexpr std::uint32_t read_only_data = 0x40000040u;   // IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ
constexpr std::uint64_t debug_entry_size = 28;           // IMAGE_DEBUG_DIRECTORY
// "The Windows loader limits the number of sections to 96" (the PE format's documentation).
constexpr std::uint64_t max_sections = 96;

// Where the section ends in the image, before alignment.
std::uint64_t virtual_end(const pe_section& s) {
    return std::uint64_t(s.virtual_address) + (s.virtual_size != 0 ? s.virtual_size : s.raw_size);
}


void put_section_header(std::string& out, std::uint64_t at, std::string_view name, std::uint32_t virtual_size,
                        std::uint32_t address, std::uint32_t raw_size, std::uint32_t raw_offset) {
    place(out, at, std::string(section_header_size, '\0'));
    place(out, at, name);   // eight characters fill the field without a NUL
    put_u32(out, at + 8, virtual_size);
    put_u32(out, at + 12, address);
    put_u32(out, at + 16, raw_size);
    put_u32(out, at + 20, raw_offset);
    put_u32(out, at + 36, read_only_data);
}

}  // namespace

pe_writer::pe_writer(std::string_view prebuilt, const std::string& name, const std::vector<resource>& resources,
                     std::uint64_t payload_size, pe_subsystem subsystem) {
    const pe_file in(prebuilt, name);
    const byte_reader bytes(prebuilt, name);
    const auto& sections = in.sections();
    const std::uint64_t file_alignment = in.file_alignment(), section_alignment = in.section_alignment();

    if (payload_size == 0) throw error("the payload is empty");
    if (const auto signature = in.data_directory(pe_certificate_directory); signature.address != 0 || signature.size != 0)
        throw error(name + " is signed (it carries a certificate table); sign the product after writing it");
    if (in.find_section(payload_section_name))
        throw error(name + " already has a " + std::string(payload_section_name) +
                    " section: it is a product, not a prebuilt launcher");
    const pe_section* config = in.find_section(config_section_name);
    if (!config) throw error(name + " has no " + std::string(config_section_name) + " section: it is not a prebuilt launcher");
    if (config->mapped_size() == 0) throw error(name + "'s " + std::string(config_section_name) + " section holds no bytes in the file");
    if (section_alignment < page_size)
        throw error(name + " aligns its sections to " + hex(section_alignment) + " bytes; the payload's section needs " +
                    std::to_string(page_size));
    if (in.directory_count() <= pe_resource_directory)
        throw error(name + " has no resource directory entry in its optional header");

    // The sections follow each other in the image, in the order of the table, as a linker
    // lays them out; the new ones go after the last.
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const pe_section& s = sections[i];
        if (s.virtual_address % section_alignment != 0 || s.virtual_address < in.size_of_headers() ||
            (i > 0 && s.virtual_address < align_up(virtual_end(sections[i - 1]), section_alignment)))
            bytes.damaged("its sections overlap or are out of order in the image");
    }

    // A resource section can be replaced where nothing comes after it, in the image or in the
    // file; anywhere else it stays out of reach.
    std::size_t kept = sections.size();
    const pe_section* old_resources = in.find_section(".rsrc");
    std::uint64_t file_end_of_sections = 0, kept_file_end = 0, first_raw = std::numeric_limits<std::uint64_t>::max();
    for (const auto& s : sections)
        if (s.raw_size != 0) file_end_of_sections = std::max<std::uint64_t>(file_end_of_sections, std::uint64_t(s.raw_offset) + s.raw_size);
    if (old_resources) {
        if (old_resources != &sections.back() ||
            (old_resources->raw_size != 0 && std::uint64_t(old_resources->raw_offset) + old_resources->raw_size != file_end_of_sections))
            throw error(name + " has a resource section (.rsrc) that is not its last section, so it cannot be replaced; "
                        "link the prebuilt launcher without resources");
        --kept;
    }
    const auto resource_dir = in.data_directory(pe_resource_directory);
    if (resource_dir.address != 0 &&
        (!old_resources || resource_dir.address < old_resources->virtual_address ||
         resource_dir.address >= virtual_end(*old_resources)))
        throw error(name + "'s resource directory lies outside a .rsrc section, so it cannot be replaced");
    for (std::size_t i = 0; i < kept; ++i) {
        const pe_section& s = sections[i];
        if (s.raw_size == 0) continue;
        kept_file_end = std::max<std::uint64_t>(kept_file_end, std::uint64_t(s.raw_offset) + s.raw_size);
        first_raw = std::min<std::uint64_t>(first_raw, s.raw_offset);
    }
    if (first_raw < in.size_of_headers()) bytes.damaged("a section's data overlaps its headers");

    // After the sections' data the file may hold the symbol table and its strings (an image
    // linked with symbols), which the product keeps behind the payload; anything else there
    // that is not zero padding is data the product could not keep.
    std::string_view symbols;
    std::uint64_t symbols_at = 0;
    if (in.symbol_table_offset() != 0) {
        symbols_at = in.symbol_table_offset();
        const std::uint64_t strings = symbols_at + 18 * std::uint64_t(in.symbol_count());
        const std::uint32_t strings_size = bytes.u32(strings, "symbol table");
        if (strings_size < 4) bytes.damaged("its symbol table's strings have a size below 4");
        symbols = bytes.bytes(symbols_at, strings - symbols_at + strings_size, "symbol table");
        if (symbols_at < file_end_of_sections) bytes.damaged("its symbol table overlaps its sections");
    }
    if (in.data().size() > file_end_of_sections) {
        const std::string_view after = in.data().substr(file_end_of_sections);
        const std::uint64_t skip_from = symbols.empty() ? after.size() : symbols_at - file_end_of_sections;
        const std::uint64_t skip_to = skip_from + symbols.size();
        if (!all_zero(after.substr(0, skip_from)) || (skip_to < after.size() && !all_zero(after.substr(skip_to))))
            throw error(name + " carries data after its sections that is no symbol table (an overlay); "
                        "a product cannot keep it");
    }

    // The debug directory's entries name their data by file offset too: it must lie in a
    // section that the product keeps, and follows that section when its data moves.
    std::vector<std::uint64_t> debug_pointers;   // offsets of the PointerToRawData fields
    if (const auto debug = in.data_directory(pe_debug_directory); debug.address != 0 && debug.size != 0) {
        const auto at = in.offset_of(debug.address, debug.size);
        if (!at || debug.size % debug_entry_size != 0) bytes.damaged("its debug directory lies outside its sections");
        if (old_resources && *at >= old_resources->raw_offset && *at < std::uint64_t(old_resources->raw_offset) + old_resources->raw_size)
            throw error(name + "'s debug directory lies in its resource section, which the product replaces");
        for (std::uint64_t e = *at; e < *at + debug.size; e += debug_entry_size) {
            const std::uint32_t size = bytes.u32(e + 16, "debug directory"), pointer = bytes.u32(e + 24, "debug directory");
            if (pointer == 0 || size == 0) continue;
            const bool inside = std::any_of(sections.begin(), sections.begin() + static_cast<std::ptrdiff_t>(kept), [&](const pe_section& s) {
                return pointer >= s.raw_offset && std::uint64_t(pointer) + size <= std::uint64_t(s.raw_offset) + s.raw_size;
            });
            if (!inside) throw error(name + "'s debug directory names data outside the sections a product keeps");
            debug_pointers.push_back(e + 24);
        }
    }

    // The section table grows by two entries (one, where the old .rsrc's entry is reused).
    // The headers may grow into space no section uses; past that the sections' file data
    // moves down, which changes no address in the image.
    const std::uint64_t count = kept + (resources.empty() ? 1 : 2);
    if (count > max_sections)
        throw error(name + " has " + std::to_string(sections.size()) + " sections; with the product's it would have " +
                    std::to_string(count) + ", more than the " + std::to_string(max_sections) + " that Windows loads");
    const std::uint64_t old_table_end = in.section_table_offset() + section_header_size * sections.size();
    const std::uint64_t table_end = in.section_table_offset() + section_header_size * count;
    if (table_end > old_table_end) {
        const std::uint64_t free_end = std::min<std::uint64_t>(table_end, std::min<std::uint64_t>(first_raw, in.data().size()));
        if (free_end > old_table_end && !all_zero(in.data().substr(old_table_end, free_end - old_table_end)))
            throw error(name + " keeps data right after its section table, where the product's section headers go");
    }
    const std::uint64_t first_address = sections.empty() ? in.size_of_image() : sections.front().virtual_address;
    const std::uint64_t headers = std::max<std::uint64_t>(in.size_of_headers(), align_up(table_end, file_alignment));
    if (headers > first_address)
        throw error(name + " has no room in its headers for " + std::to_string(count) + " section headers: they would end at " +
                    hex(headers) + ", past its first section at " + hex(first_address));
    const std::uint64_t shift = first_raw != std::numeric_limits<std::uint64_t>::max() && headers > first_raw
                                    ? align_up(headers - first_raw, file_alignment) : 0;

    // Where the new sections go.
    std::uint64_t image_end = 0;
    for (std::size_t i = 0; i < kept; ++i) image_end = std::max(image_end, virtual_end(sections[i]));
    const std::uint64_t resources_rva = align_up(image_end, section_alignment);
    const std::string resource_bytes = resources.empty() ? std::string() :
        resource_section(resources, static_cast<std::uint32_t>(std::min<std::uint64_t>(resources_rva, pe_size_limit)));
    const std::uint64_t resources_at = align_up(std::max(kept_file_end + shift, headers), file_alignment);
    payload_.file_offset = align_up(resources_at + resource_bytes.size(), std::max(file_alignment, page_size));
    const std::uint64_t resources_raw_size = resources.empty() ? 0 : payload_.file_offset - resources_at;
    const std::uint64_t payload_rva = resources.empty() ? resources_rva : align_up(resources_rva + resource_bytes.size(), section_alignment);
    payload_raw_size_ = align_up(payload_size, file_alignment);
    payload_.size = payload_size;

    // Everything must fit the format's 32-bit fields.
    const std::uint64_t other_data = in.size_of_initialized_data() -
        std::min<std::uint64_t>(in.size_of_initialized_data(), old_resources ? old_resources->raw_size : 0) + resources_raw_size;
    const auto fits = [&](std::uint64_t size) {
        return payload_.file_offset + align_up(size, file_alignment) + symbols.size() <= pe_size_limit &&
               payload_rva + align_up(size, section_alignment) <= pe_size_limit &&
               other_data + align_up(size, file_alignment) <= pe_size_limit;
    };
    if (!fits(payload_size)) {
        // The largest payload that fits, for the message.
        const auto floor_to = [](std::uint64_t value, std::uint64_t alignment) { return value / alignment * alignment; };
        const auto room = [](std::uint64_t limit, std::uint64_t used) { return used > limit ? 0 : limit - used; };
        std::uint64_t most = floor_to(room(pe_size_limit, payload_.file_offset + symbols.size()), file_alignment);
        most = std::min(most, floor_to(room(pe_size_limit, payload_rva), section_alignment));
        most = std::min(most, floor_to(room(pe_size_limit, other_data), file_alignment));
        throw error("the payload of " + std::to_string(payload_size) + " bytes is too large for a Windows executable: "
                    "its sizes and offsets are 32-bit (4 GiB), which leaves room for at most " + std::to_string(most) +
                    " bytes of payload after " + name);
    }
    payload_.rva = static_cast<std::uint32_t>(payload_rva);

    // The file up to the payload: the prebuilt's headers and sections, the new section headers
    // and the resource section.
    head_.assign(payload_.file_offset, '\0');
    place(head_, 0, bytes.bytes(0, in.size_of_headers(), "headers"));
    for (std::size_t i = 0; i < kept; ++i) {
        const pe_section& s = sections[i];
        if (s.raw_size == 0) continue;
        place(head_, s.raw_offset + shift, in.data().substr(s.raw_offset, s.raw_size));
        put_u32(head_, s.header_offset + 20, static_cast<std::uint32_t>(s.raw_offset + shift));
    }
    for (const std::uint64_t field : debug_pointers)
        put_u32(head_, field + shift, static_cast<std::uint32_t>(bytes.u32(field, "debug directory") + shift));
    std::uint64_t entry = in.section_table_offset() + section_header_size * kept;
    if (!resources.empty()) {
        put_section_header(head_, entry, ".rsrc", static_cast<std::uint32_t>(resource_bytes.size()),
                           static_cast<std::uint32_t>(resources_rva), static_cast<std::uint32_t>(resources_raw_size),
                           static_cast<std::uint32_t>(resources_at));
        place(head_, resources_at, resource_bytes);
        entry += section_header_size;
    }
    put_section_header(head_, entry, payload_section_name, static_cast<std::uint32_t>(payload_size), payload_.rva,
                       static_cast<std::uint32_t>(payload_raw_size_), static_cast<std::uint32_t>(payload_.file_offset));

    const std::uint64_t coff = in.coff_header_offset(), optional = in.optional_header_offset();
    detail::put_u16(head_, coff + 2, static_cast<std::uint16_t>(count));
    put_u32(head_, coff + 8, symbols.empty() ? 0 : static_cast<std::uint32_t>(payload_.file_offset + payload_raw_size_));
    put_u32(head_, optional + 8, static_cast<std::uint32_t>(other_data + payload_raw_size_));
    put_u32(head_, optional + 56, static_cast<std::uint32_t>(align_up(payload_rva + payload_size, section_alignment)));
    put_u32(head_, optional + 60, static_cast<std::uint32_t>(headers));
    put_u32(head_, in.checksum_offset(), 0);
    detail::put_u16(head_, optional + 68, static_cast<std::uint16_t>(subsystem));
    put_u32(head_, in.directory_offset(pe_resource_directory), resources.empty() ? 0 : static_cast<std::uint32_t>(resources_rva));
    put_u32(head_, in.directory_offset(pe_resource_directory) + 4, static_cast<std::uint32_t>(resource_bytes.size()));

    config_offset_ = config->raw_offset + shift;
    config_capacity_ = config->mapped_size();
    place(head_, config_offset_, std::string(config_capacity_, '\0'));
    checksum_offset_ = in.checksum_offset();
    tail_ = std::string(symbols);
}

void pe_writer::write(std::string_view config, std::string_view payload, const byte_sink& out) const {
    detail::check_product_parts(config.size(), config_capacity_, payload.size(), payload_.size);
    std::string head = head_;
    place(head, config_offset_, config);
    const std::string padding(payload_raw_size_ - payload_.size, '\0');
    pe_checksum sum;
    sum.add(head);
    sum.add(payload);
    sum.add_zeros(padding.size());
    sum.add(tail_);
    put_u32(head, checksum_offset_, sum.value());
    out(head);
    out(payload);
    if (!padding.empty()) out(padding);
    if (!tail_.empty()) out(tail_);
}

std::string pe_writer::write(std::string_view config, std::string_view payload) const {
    std::string image;
    image.reserve(file_size());
    write(config, payload, [&](std::string_view piece) { image += piece; });
    return image;
}

}  // namespace onefile::image

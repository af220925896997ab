#include "tools/image/elf_writer.h"

#include <algorithm>
#include <stdexcept>

#include "tools/image/bytes.h"
#include "tools/image/reader.h"
#include "tools/onefile.h"

namespace onefile::image {

using detail::align_up;
using detail::byte_reader;
using detail::all_zero;
using detail::place;
using detail::put_u32;
using detail::put_u64;

namespace {

constexpr std::uint64_t section_header_size = 64;
constexpr std::uint64_t lowest_reserved_index = 0xff00;   // SHN_LORESERVE: section counts stay below


}  // namespace

elf_writer::elf_writer(std::string_view prebuilt, const std::string& name, std::uint64_t payload_size) {
    const elf_file in(prebuilt, name);
    const byte_reader bytes(prebuilt, name);
    const auto& sections = in.sections();
    if (payload_size == 0) throw error("the payload is empty");
    if (sections.empty())
        throw error(name + " has no section headers, so it has no " + std::string(config_section_name) +
                    " section: it is not a prebuilt launcher");
    if (in.find_section(payload_section_name))
        throw error(name + " already has a " + std::string(payload_section_name) +
                    " section: it is a product, not a prebuilt launcher");
    const elf_section* config = in.find_section(config_section_name);
    if (!config) throw error(name + " has no " + std::string(config_section_name) + " section: it is not a prebuilt launcher");
    if (config->type != elf_progbits || config->size == 0)
        throw error(name + "'s " + std::string(config_section_name) + " section holds no bytes in the file");
    if (sections.size() + 1 >= lowest_reserved_index)
        throw error(name + " has too many sections for one more");

    // The end of what anything refers to, but for the section names and the section header
    // table: where those two (and padding) are all that follow, the product writes them anew
    // after the payload and leaves the old ones out.
    const elf_section& names = sections[in.section_name_index()];
    std::uint64_t used_end = 64;
    const std::uint64_t phoff = bytes.u64(32, "ELF header");
    used_end = std::max(used_end, phoff + 56 * std::uint64_t(in.segments().size()));
    for (const auto& s : in.segments()) used_end = std::max(used_end, s.offset + s.file_size);
    for (std::size_t i = 0; i < sections.size(); ++i)
        if (i != in.section_name_index() && sections[i].type != 0)
            used_end = std::max(used_end, sections[i].offset + sections[i].file_size());
    const std::uint64_t table_at = in.section_header_offset(), table_size = section_header_size * sections.size();
    std::uint64_t content_end = prebuilt.size();
    if (names.offset >= used_end && table_at >= used_end) {
        std::string rest(prebuilt.substr(used_end));
        rest.replace(names.offset - used_end, names.size, names.size, '\0');
        rest.replace(table_at - used_end, table_size, table_size, '\0');
        if (all_zero(rest)) content_end = used_end;
    }

    payload_.file_offset = align_up(content_end, page_size);
    payload_.size = payload_size;
    payload_.rva = 0;

    head_.assign(payload_.file_offset, '\0');
    place(head_, 0, prebuilt.substr(0, content_end));
    config_offset_ = config->offset;
    config_capacity_ = config->size;
    place(head_, config_offset_, std::string(config_capacity_, '\0'));

    // The names with ".payload" added, then the table with its entry, on an 8-byte boundary.
    const std::uint64_t names_at = payload_.file_offset + payload_size;
    std::string new_names(bytes.bytes(names.offset, names.size, "section names' table"));
    const std::uint64_t payload_name = new_names.size();
    new_names += std::string(payload_section_name);
    new_names.push_back('\0');
    const std::uint64_t new_table_at = align_up(names_at + new_names.size(), 8);
    tail_ = new_names;
    tail_.resize(new_table_at - names_at, '\0');
    std::string table(bytes.bytes(table_at, table_size, "section header table"));
    const std::uint64_t names_entry = section_header_size * in.section_name_index();
    put_u64(table, names_entry + 24, names_at);
    put_u64(table, names_entry + 32, new_names.size());
    std::string entry(section_header_size, '\0');
    put_u32(entry, 0, static_cast<std::uint32_t>(payload_name));
    put_u32(entry, 4, elf_progbits);
    put_u64(entry, 24, payload_.file_offset);
    put_u64(entry, 32, payload_size);
    put_u64(entry, 48, page_size);   // the file offset's alignment; the section has no address
    tail_ += table;
    tail_ += entry;

    put_u64(head_, 40, new_table_at);
    detail::put_u16(head_, 60, static_cast<std::uint16_t>(sections.size() + 1));
}

void elf_writer::write(std::string_view config, std::string_view payload, const byte_sink& out) const {
    detail::check_product_parts(config.size(), config_capacity_, payload.size(), payload_.size);
    std::string head = head_;
    place(head, config_offset_, config);
    out(head);
    out(payload);
    out(tail_);
}

std::string elf_writer::write(std::string_view config, std::string_view payload) const {
    std::string file;
    file.reserve(file_size());
    write(config, payload, [&](std::string_view piece) { file += piece; });
    return file;
}

}  // namespace onefile::image

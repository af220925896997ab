#include "tools/image/resources.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>

#include "tools/image/bytes.h"
#include "tools/onefile.h"

namespace onefile::image {

using detail::align_up;
using detail::append_le;
using detail::put_u16;
using detail::put_u32;

namespace {

// One block of a version resource: its key, its value (text in UTF-16 units, or bytes) and the
// blocks inside it.
struct version_block {
    std::u16string key;
    bool text = false;                          // wType 1
    std::optional<std::u16string> text_value;   // without its NUL; none for a block of blocks
    std::string binary_value;
    std::vector<version_block> children;
};

void append_units(std::string& out, std::u16string_view units) {
    for (char16_t unit : units) append_le(out, unit, 2);
    append_le(out, 0, 2);
}

void pad4(std::string& out) { out.resize(align_up(out.size(), 4), '\0'); }

// wLength, wValueLength, wType, the key, padding, the value, then each child on a 4-byte
// boundary. wLength ends with the last child (or the value) and leaves out the padding after
// it; a text's wValueLength counts its UTF-16 units with the NUL, a binary value's its bytes.
void append_block(std::string& out, const version_block& block) {
    const std::size_t start = out.size();
    out.append(6, '\0');
    append_units(out, block.key);
    pad4(out);
    std::size_t value_length = 0;
    if (block.text_value) {
        append_units(out, *block.text_value);
        value_length = block.text_value->size() + 1;
    } else {
        out += block.binary_value;
        value_length = block.binary_value.size();
    }
    for (const auto& child : block.children) {
        pad4(out);
        append_block(out, child);
    }
    const std::size_t length = out.size() - start;
    if (length > 0xffff || value_length > 0xffff)
        throw error("the version resource's block '" + std::string(block.key.begin(), block.key.end()) +
                    "' is too long for its 16-bit length");
    put_u16(out, start, static_cast<std::uint16_t>(length));
    put_u16(out, start + 2, static_cast<std::uint16_t>(value_length));
    put_u16(out, start + 4, block.text ? 1 : 0);
}

version_block string_entry(std::u16string key, std::u16string value) {
    version_block block;
    block.key = std::move(key);
    block.text = true;
    block.text_value = std::move(value);
    return block;
}

version_block container(std::u16string key, std::vector<version_block> children) {
    version_block block;
    block.key = std::move(key);
    block.text = true;   // wType 1, and no value
    block.children = std::move(children);
    return block;
}

// The file name without its extension; a name that only starts with a dot keeps it.
std::u16string without_extension(std::u16string_view name) {
    const auto dot = name.rfind(u'.');
    return std::u16string(dot == std::u16string_view::npos || dot == 0 ? name : name.substr(0, dot));
}

}  // namespace

std::string version_resource(const version_texts& t) {
    const auto& n = t.numbers;
    const std::uint32_t ms = (std::uint32_t(n[0]) << 16) | n[1], ls = (std::uint32_t(n[2]) << 16) | n[3];
    std::string fixed;
    for (std::uint32_t field : {0xFEEF04BDu, 0x00010000u,   // signature, structure version 1.0
                                ms, ls, ms, ls,             // file version, product version
                                0x3Fu, 0u,                  // flags mask, flags
                                0x4u, 0x1u, 0u,             // VOS__WINDOWS32, VFT_APP, subtype
                                0u, 0u})                    // file date
        append_le(fixed, field, 4);

    version_block root;
    root.key = u"VS_VERSION_INFO";
    root.binary_value = fixed;
    version_block table = container(u"040904B0", {
        string_entry(u"CompanyName", t.company),
        string_entry(u"ProductName", t.product),
        string_entry(u"FileDescription", t.product),
        string_entry(u"ProductVersion", t.version),
        string_entry(u"FileVersion", t.version),
        string_entry(u"OriginalFilename", t.original_filename),
        string_entry(u"InternalName", without_extension(t.original_filename)),
    });
    version_block translation;
    translation.key = u"Translation";
    append_le(translation.binary_value, language_en_us, 2);
    append_le(translation.binary_value, 1200, 2);   // Unicode (UTF-16)
    root.children.push_back(container(u"StringFileInfo", {std::move(table)}));
    root.children.push_back(container(u"VarFileInfo", {std::move(translation)}));

    std::string out;
    append_block(out, root);
    return out;
}

std::string icon_group(std::uint32_t image_size) {
    std::string out;
    append_le(out, 0, 2);   // reserved
    append_le(out, 1, 2);   // type: icons
    append_le(out, 1, 2);   // one image
    append_le(out, 0, 1);   // width 256
    append_le(out, 0, 1);   // height 256
    append_le(out, 0, 1);   // no palette
    append_le(out, 0, 1);   // reserved
    append_le(out, 1, 2);   // planes
    append_le(out, 32, 2);  // bits per pixel
    append_le(out, image_size, 4);
    append_le(out, 1, 2);   // the icon resource's id
    return out;
}

std::vector<resource> product_resource_list(const product_resources& r) {
    std::vector<resource> list = {
        {rt_icon, 1, language_en_us, r.icon_png},
        {rt_group_icon, 1, language_en_us, icon_group(static_cast<std::uint32_t>(r.icon_png.size()))},
        {rt_version, 1, language_en_us, version_resource(r.version)},
        {rt_manifest, 1, language_en_us, r.manifest},
    };
    if (!r.progress_png.empty()) list.push_back({rt_rcdata, 1, language_en_us, r.progress_png});
    return list;
}

std::string resource_section(const std::vector<resource>& resources, std::uint32_t rva) {
    // type -> id -> language -> the resource, each level in ascending order as the format asks.
    std::map<std::uint16_t, std::map<std::uint16_t, std::map<std::uint16_t, const resource*>>> tree;
    for (const auto& r : resources) {
        const resource*& slot = tree[r.type][r.id][r.language];
        if (slot) throw error("two resources of type " + std::to_string(r.type) + ", id " + std::to_string(r.id) +
                              " and language " + std::to_string(r.language));
        slot = &r;
    }
    const auto table_size = [](std::size_t entries) { return 16 + 8 * entries; };

    // Offsets: the root, the tables of ids, the tables of languages, the data entries, the data.
    std::size_t size = table_size(tree.size());
    std::size_t leaves = 0;
    for (const auto& [type, ids] : tree) size += table_size(ids.size());
    for (const auto& [type, ids] : tree)
        for (const auto& [id, languages] : ids) {
            size += table_size(languages.size());
            leaves += languages.size();
        }
    const std::size_t entries_at = size;
    std::size_t data_at = align_up(entries_at + 16 * leaves, 8);
    std::size_t total = data_at;
    for (const auto& [type, ids] : tree)
        for (const auto& [id, languages] : ids)
            for (const auto& [language, r] : languages) total = align_up(total, 8) + r->data.size();
    if (std::uint64_t(rva) + total > 0xffffffffu) throw error("the resources do not fit a Windows image");

    std::string out(total, '\0');
    const auto put_table = [&](std::size_t at, std::size_t count) {
        put_u16(out, at + 14, static_cast<std::uint16_t>(count));   // id entries; no named ones
        return at + 16;
    };
    std::size_t next_table = table_size(tree.size());
    std::size_t root_entry = put_table(0, tree.size());
    std::size_t next_entry = entries_at;
    // The id tables follow the root, the language tables follow all id tables.
    std::size_t language_tables = next_table;
    for (const auto& [type, ids] : tree) language_tables += table_size(ids.size());
    for (const auto& [type, ids] : tree) {
        put_u32(out, root_entry, type);
        put_u32(out, root_entry + 4, 0x80000000u | static_cast<std::uint32_t>(next_table));
        root_entry += 8;
        std::size_t id_entry = put_table(next_table, ids.size());
        next_table += table_size(ids.size());
        for (const auto& [id, languages] : ids) {
            put_u32(out, id_entry, id);
            put_u32(out, id_entry + 4, 0x80000000u | static_cast<std::uint32_t>(language_tables));
            id_entry += 8;
            std::size_t language_entry = put_table(language_tables, languages.size());
            language_tables += table_size(languages.size());
            for (const auto& [language, r] : languages) {
                put_u32(out, language_entry, language);
                put_u32(out, language_entry + 4, static_cast<std::uint32_t>(next_entry));
                language_entry += 8;
                data_at = align_up(data_at, 8);
                put_u32(out, next_entry, static_cast<std::uint32_t>(rva + data_at));
                put_u32(out, next_entry + 4, static_cast<std::uint32_t>(r->data.size()));
                out.replace(data_at, r->data.size(), r->data);
                data_at += r->data.size();
                next_entry += 16;
            }
        }
    }
    out.resize(data_at);
    return out;
}

}  // namespace onefile::image

#include "tools/image/config_block.h"

#include <algorithm>
#include <cstring>

#include "resources/config_block.h"
#include "tools/onefile.h"
#include "tools/payload/names.h"

namespace onefile::image {

namespace {

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

void check_header(std::string_view section, const std::string& name) {
    if (section.size() < config_header_size || std::memcmp(section.data(), config_magic, sizeof config_magic) != 0)
        throw error(name + " holds no launcher configuration block (not a prebuilt launcher of this SDK)");
    if (config_load_u32(bytes_of(section) + config_at_layout) != config_layout)
        throw error(name + "'s configuration block is of layout " +
                    std::to_string(config_load_u32(bytes_of(section) + config_at_layout)) + ", not " +
                    std::to_string(config_layout) + " (a launcher of another SDK version)");
}

std::string version_of(std::string_view section) {
    std::string version(section.substr(config_at_version, config_version_size));
    version.resize(std::strlen(version.c_str()));
    return version;
}

}  // namespace

prebuilt_block read_prebuilt_block(std::string_view section, const std::string& name) {
    check_header(section, name);
    const unsigned char* p = bytes_of(section);
    if (config_load_u32(p + config_at_state) != config_state_prebuilt)
        throw error(name + " is a product already, not a prebuilt launcher");
    prebuilt_block block;
    block.target = config_load_u32(p + config_at_target);
    block.sdk_version = version_of(section);
    block.capacity = config_load_u32(p + config_at_capacity);
    if (block.capacity > section.size() || block.capacity < config_fixed_size)
        throw error(name + "'s configuration section is cut short (" + std::to_string(section.size()) +
                    " bytes, its block says " + std::to_string(block.capacity) + ")");
    return block;
}

std::string config_block(const launch_config& config, const prebuilt_block& prebuilt) {
    std::string block(config_fixed_size, '\0');
    auto* p = reinterpret_cast<unsigned char*>(block.data());
    std::memcpy(p, config_magic, sizeof config_magic);
    config_store_u32(p + config_at_layout, config_layout);
    config_store_u32(p + config_at_capacity, prebuilt.capacity);
    config_store_u32(p + config_at_state, config_state_written);
    config_store_u32(p + config_at_target, prebuilt.target);
    std::memcpy(p + config_at_version, prebuilt.sdk_version.data(),
                std::min<std::size_t>(prebuilt.sdk_version.size(), config_version_size - 1));
    config_store_u32(p + config_at_flags, (config.cached ? config_flag_cached : 0) |
                                              (config.cache_verify ? config_flag_cache_verify : 0) |
                                              (config.console ? config_flag_console : 0) |
                                              (config.exec ? config_flag_exec : 0) |
                                              (config.progress ? config_flag_progress : 0) |
                                              (config.progress_image ? config_flag_progress_image : 0));
    config_store_u32(p + config_at_threads, static_cast<std::uint32_t>(config.unpack_threads));
    config_store_u64(p + config_at_payload, config.payload_location);
    config_store_u64(p + config_at_payload_size, config.payload_size);
    config_store_u64(p + config_at_index, config.index_location);
    config_store_u64(p + config_at_index_size, config.index_size);
    // The fixed arguments as one text, each ended by config_argument_end.
    std::u16string arguments;
    for (const std::u16string& argument : config.exec_arguments) {
        if (argument.find(config_argument_end) != std::u16string::npos || argument.find(u'\0') != std::u16string::npos)
            throw error("the program's argument '" + utf16_to_utf8(argument) + "' holds a control character "
                        "that ends an argument in the launcher");
        arguments += argument;
        arguments += config_argument_end;
    }
    const std::u16string* texts[config_text_count] = {&config.company, &config.product, &config.version,
                                                      &config.unpack_template, &config.entry,
                                                      &config.cache_identity, &arguments, nullptr};
    static const char* const what[config_text_count] = {"the company name", "the product name", "the version",
                                                        "the unpack template", "the entry's name",
                                                        "the payload's identity", "the program's fixed arguments, together,",
                                                        ""};
    std::string units;
    for (std::size_t i = 0; i < config_text_count; ++i) {
        if (texts[i] == nullptr || texts[i]->empty()) continue;
        if (texts[i]->size() > config_text_limits[i])
            throw error(std::string(what[i]) + " is " + std::to_string(texts[i]->size()) +
                        " UTF-16 units long; a launcher holds at most " + std::to_string(config_text_limits[i]));
        const std::size_t offset = config_fixed_size + units.size();
        config_store_u32(reinterpret_cast<unsigned char*>(block.data()) + config_at_texts + 8 * i,
                         static_cast<std::uint32_t>(offset));
        config_store_u32(reinterpret_cast<unsigned char*>(block.data()) + config_at_texts + 8 * i + 4,
                         static_cast<std::uint32_t>(texts[i]->size()));
        for (char16_t unit : *texts[i]) {
            units += static_cast<char>(unit & 0xFF);
            units += static_cast<char>(unit >> 8);
        }
        units.append(2, '\0');
    }
    block += units;
    if (block.size() > prebuilt.capacity)
        throw error("the launcher's configuration takes " + std::to_string(block.size()) +
                    " bytes; its section holds " + std::to_string(prebuilt.capacity));
    p = reinterpret_cast<unsigned char*>(block.data());
    config_store_u32(p + config_at_size, static_cast<std::uint32_t>(block.size()));
    config_store_u32(p + config_at_checksum, config_checksum(p, block.size()));
    return block;
}

launch_config read_config_block(std::string_view section, const std::string& name) {
    check_header(section, name);
    const unsigned char* p = bytes_of(section);
    const std::uint32_t size = config_load_u32(p + config_at_size);
    if (config_load_u32(p + config_at_state) != config_state_written)
        throw error(name + " is a prebuilt launcher: its configuration block is not written");
    if (size < config_fixed_size || size > section.size() || config_load_u32(p + config_at_checksum) != config_checksum(p, size))
        throw error(name + "'s configuration block is damaged");
    launch_config config;
    std::u16string arguments;
    std::u16string* texts[config_text_count] = {&config.company, &config.product, &config.version,
                                                &config.unpack_template, &config.entry,
                                                &config.cache_identity, &arguments, nullptr};
    for (std::size_t i = 0; i < config_text_count; ++i) {
        const std::uint32_t offset = config_load_u32(p + config_at_texts + 8 * i);
        const std::uint32_t length = config_load_u32(p + config_at_texts + 8 * i + 4);
        if (offset == 0 && length == 0) continue;
        if (offset < config_fixed_size || offset + 2ull * length + 2 > size)
            throw error(name + "'s configuration block is damaged");
        if (texts[i] == nullptr) continue;
        for (std::uint32_t k = 0; k < length; ++k)
            texts[i]->push_back(static_cast<char16_t>(p[offset + 2 * k] | (p[offset + 2 * k + 1] << 8)));
    }
    const std::uint32_t flags = config_load_u32(p + config_at_flags);
    config.cached = (flags & config_flag_cached) != 0;
    config.cache_verify = (flags & config_flag_cache_verify) != 0;
    config.console = (flags & config_flag_console) != 0;
    config.exec = (flags & config_flag_exec) != 0;
    config.progress = (flags & config_flag_progress) != 0;
    config.progress_image = (flags & config_flag_progress_image) != 0;
    for (std::size_t from = 0; from < arguments.size();) {
        const std::size_t end = arguments.find(config_argument_end, from);
        if (end == std::u16string::npos) throw error(name + "'s configuration block is damaged");
        config.exec_arguments.push_back(arguments.substr(from, end - from));
        from = end + 1;
    }
    config.target = config_load_u32(p + config_at_target);
    config.unpack_threads = static_cast<std::int32_t>(config_load_u32(p + config_at_threads));
    config.payload_location = config_load_u64(p + config_at_payload);
    config.payload_size = config_load_u64(p + config_at_payload_size);
    config.index_location = config_load_u64(p + config_at_index);
    config.index_size = config_load_u64(p + config_at_index_size);
    return config;
}

}  // namespace onefile::image

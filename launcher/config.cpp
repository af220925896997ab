// The build configuration, read from the launcher's configuration block; the defaults are those
// of `onefile build`, for programs that have no block (the unit tests).
#include "../platform/pal.h"
#include "../resources/build_config.h"
#include "../resources/config_block.h"

const char16_t* onefile_company = u"Orbalt";
const char16_t* onefile_product = u"Orbalt Onefile";
const char16_t* onefile_version = u"3.0.0.0";
const char16_t* onefile_unpack_template = u"{TEMP}\\ZEDA_{PID}_{TIME}";
int onefile_unpack_threads = 1;
bool onefile_cached = false;
bool onefile_cache_verify = false;
const char16_t* onefile_entry_name = nullptr;
bool onefile_exec = false;
const char16_t* onefile_exec_arguments = nullptr;
bool onefile_progress = false;
bool onefile_progress_image = false;
const char16_t* onefile_cache_identity = nullptr;
const unsigned char* onefile_cache_index = nullptr;
std::uint64_t onefile_cache_index_size = 0;
const unsigned char* onefile_payload = nullptr;
std::uint64_t onefile_payload_size = 0;
std::uint64_t onefile_payload_location = 0;
std::uint64_t onefile_cache_index_location = 0;

namespace {

#ifdef _WIN32
constexpr std::uint32_t own_target = config_target_windows;
#else
constexpr std::uint32_t own_target = config_target_native;
#endif

// The text `which` of the block, or null when it is unused; false when it is out of bounds,
// past its limit, without its 0 unit, or holds a 0 unit of its own. Texts are 2-aligned in the
// block, and so in the section.
bool text_at(const unsigned char* block, std::size_t size, std::size_t which, const char16_t** text) {
    const unsigned char* entry = block + config_at_texts + 8 * which;
    std::uint32_t offset = config_load_u32(entry), units = config_load_u32(entry + 4);
    *text = nullptr;
    if (offset == 0 && units == 0) return true;
    if (units > config_text_limits[which] || offset < config_fixed_size || (offset & 1) != 0 ||
        offset > size || (size - offset) / 2 < std::size_t{units} + 1)
        return false;
    const auto* units_at = reinterpret_cast<const char16_t*>(block + offset);
    for (std::uint32_t i = 0; i < units; ++i)
        if (units_at[i] == 0) return false;
    if (units_at[units] != 0) return false;
    *text = units_at;
    return true;
}

std::size_t text_length_of(const char16_t* text) {
    std::size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

}  // namespace

bool read_build_config(const unsigned char* block, std::size_t capacity) {
    if (block == nullptr || capacity < config_fixed_size) return false;
    for (std::size_t i = 0; i < sizeof config_magic; ++i)
        if (block[i] != config_magic[i]) return false;
    std::uint32_t size = config_load_u32(block + config_at_size);
    if (config_load_u32(block + config_at_layout) != config_layout || size < config_fixed_size || size > capacity ||
        config_load_u32(block + config_at_capacity) != capacity ||
        config_load_u32(block + config_at_state) != config_state_written ||
        config_load_u32(block + config_at_target) != own_target ||
        config_load_u32(block + config_at_checksum) != config_checksum(block, size))
        return false;
    const char16_t* texts[config_text_count];
    for (std::size_t i = 0; i < config_text_count; ++i)
        if (!text_at(block, size, i, &texts[i])) return false;
    std::uint32_t flags = config_load_u32(block + config_at_flags);
    auto threads = static_cast<std::int32_t>(config_load_u32(block + config_at_threads));
    std::uint64_t payload = config_load_u64(block + config_at_payload);
    std::uint64_t payload_size = config_load_u64(block + config_at_payload_size);
    std::uint64_t index = config_load_u64(block + config_at_index);
    std::uint64_t index_size = config_load_u64(block + config_at_index_size);
    bool cached = (flags & config_flag_cached) != 0, verify = (flags & config_flag_cache_verify) != 0;
    bool exec = (flags & config_flag_exec) != 0;
    bool progress = (flags & config_flag_progress) != 0, progress_image = (flags & config_flag_progress_image) != 0;
    // Each fixed argument is ended; the last unit of the text is an end.
    const char16_t* arguments = texts[config_exec_arguments];
    if (arguments != nullptr && (!exec || arguments[text_length_of(arguments) - 1] != config_argument_end)) return false;
    // What every launcher needs, and what a cached one needs besides.
    if (texts[config_company] == nullptr || texts[config_product] == nullptr || texts[config_version] == nullptr ||
        texts[config_unpack_template] == nullptr || threads < 0 || threads > 64 ||
        payload_size == 0 || payload + payload_size < payload || (cached && texts[config_cache_identity] == nullptr) ||
        (verify && (!cached || index_size == 0)) || (!verify && index_size != 0) || index + index_size < index ||
        (exec && texts[config_entry] == nullptr) || (progress_image && !progress))
        return false;
    onefile_company = texts[config_company];
    onefile_product = texts[config_product];
    onefile_version = texts[config_version];
    onefile_unpack_template = texts[config_unpack_template];
    onefile_entry_name = texts[config_entry];
    onefile_cache_identity = texts[config_cache_identity];
    onefile_unpack_threads = threads;
    onefile_cached = cached;
    onefile_cache_verify = verify;
    onefile_exec = exec;
    onefile_exec_arguments = arguments;
    onefile_progress = progress;
    onefile_progress_image = progress_image;
    onefile_payload_location = payload;
    onefile_payload_size = payload_size;
    onefile_cache_index_location = index;
    onefile_cache_index_size = index_size;
    return true;
}

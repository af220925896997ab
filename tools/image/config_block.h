// The configuration block of a product (resources/config_block.h, which the launcher reads):
// what a prebuilt launcher's reserved block says of itself, and the block that `onefile build`
// writes in its place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace onefile::image {

// What the reserved block of a prebuilt launcher says: whose it is.
struct prebuilt_block {
    std::uint32_t target = 0;     // config_target_windows or config_target_native
    std::string sdk_version;      // "3.0.0"
    std::uint32_t capacity = 0;   // the section's bytes
};

// Reads the reserved block at the start of the prebuilt's .onecfg section (`section`, its
// bytes); throws onefile::error starting with `name` when it is no such block (a product, or an
// executable that is no launcher), of another layout, or cut short.
prebuilt_block read_prebuilt_block(std::string_view section, const std::string& name);

// What a product's block holds.
struct launch_config {
    std::u16string company, product, version, unpack_template, entry;
    std::u16string cache_identity;      // empty without --cached
    int unpack_threads = 1;             // 0: auto
    bool cached = false, cache_verify = false, console = false;
    bool exec = false;                              // --exec: the entry is a program to start
    bool progress = false, progress_image = false;  // --progress, --progress-image
    std::vector<std::u16string> exec_arguments;     // --exec-arg, each a path template
    std::uint32_t target = 0;                       // read back: config_target_windows or _native
    std::uint64_t payload_location = 0, payload_size = 0;   // the blob (RVA or file offset)
    std::uint64_t index_location = 0, index_size = 0;       // the size index of --cache-verify
};

// The block that the launcher reads, for a prebuilt block `prebuilt`; throws onefile::error when
// a text is past its limit or the block does not fit the section.
std::string config_block(const launch_config& config, const prebuilt_block& prebuilt);

// The block of a product, read back (for `onefile list` and the tests): nullopt-like errors
// throw onefile::error starting with `name` when it is no written block or is damaged.
launch_config read_config_block(std::string_view section, const std::string& name);

}  // namespace onefile::image

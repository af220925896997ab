// What every launcher does first, whichever system started it: its configuration block is read
// and the payload it names attached, then the run sequence of its mode runs. A block that is
// missing or damaged ends the launcher before it touches the disk.
#include "../platform/errors.h"
#include "../platform/pal.h"
#include "../resources/build_config.h"
#include "../resources/config_block.h"
#include "launcher.h"

// The configuration block, in the executable's section ".onecfg" (resources/config_section.S).
extern "C" const unsigned char onefile_config_block[];

int launcher_main(int argc, char16_t** argv) {
    if (!read_build_config(onefile_config_block, config_section_capacity)) fail(msg_decode);
    onefile_payload = pal::map_attached_data(onefile_payload_location, onefile_payload_size);
    if (onefile_payload == nullptr) fail(msg_decode);
    if (onefile_cache_index_size > 0) {
        onefile_cache_index = pal::map_attached_data(onefile_cache_index_location, onefile_cache_index_size);
        if (onefile_cache_index == nullptr) fail(msg_decode);
    }
    return onefile_cached ? run_cached_launcher(argc, argv) : run_launcher(argc, argv);
}

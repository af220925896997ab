// The build configuration of a launcher as data: one block in the executable's section of its
// own, ".onecfg", which the launcher reads before anything else and `onefile build` writes into
// a prebuilt launcher. Shared by the launcher and the tool; standard headers only.
//
// A prebuilt launcher carries the block's header alone, with state 0: its magic, layout, the
// section's capacity, its target and the SDK's version, so that the tool can tell what it is
// filling. The tool writes the whole block with state 1. Little-endian; offsets from the block's
// start; texts UTF-16LE, each followed by a 0 unit inside the block.
//
//   offset  size  field
//   0       8     magic "ONEFCFG" and a 0 byte
//   8       4     layout version (config_layout)
//   12      4     the bytes of the block in use, this header included (at most the capacity)
//   16      4     the section's capacity in bytes
//   20      4     state: 0 in a prebuilt launcher, 1 once written
//   24      4     checksum: FNV-1a of the bytes in use, these four taken as 0
//   28      4     target: 1 windows, 2 native
//   32      32    the SDK's version, ASCII, 0-padded ("3.0.0")
//   64      4     flags (config_flag_*)
//   68      4     writer threads of the unpacking (signed: 0 means one per processor, at most 8)
//   72      8     where the payload lies: Windows its address from the image's base (RVA),
//                 natively its offset in the executable file
//   80      8     the blob's size in bytes
//   88      8     where the size index of --cache-verify lies (same base), after the blob
//   96      8     its size in bytes (0 without --cache-verify)
//   104     64    the texts: for each of config_text_count, u32 offset and u32 length in units
//                 (an unused text: 0 and 0)
//   168     ...   the texts' units
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr unsigned char config_magic[8] = {'O', 'N', 'E', 'F', 'C', 'F', 'G', 0};
inline constexpr std::uint32_t config_layout = 1;
inline constexpr std::size_t config_header_size = 64;
inline constexpr std::size_t config_fixed_size = 168;   // everything before the texts' units
inline constexpr std::size_t config_version_size = 32;

// The section's capacity in every prebuilt launcher.
inline constexpr std::uint32_t config_section_capacity = 16384;

enum config_field : std::size_t {
    config_at_magic = 0,
    config_at_layout = 8,
    config_at_size = 12,
    config_at_capacity = 16,
    config_at_state = 20,
    config_at_checksum = 24,
    config_at_target = 28,
    config_at_version = 32,
    config_at_flags = 64,
    config_at_threads = 68,
    config_at_payload = 72,
    config_at_payload_size = 80,
    config_at_index = 88,
    config_at_index_size = 96,
    config_at_texts = 104,
};

inline constexpr std::uint32_t config_state_prebuilt = 0, config_state_written = 1;
inline constexpr std::uint32_t config_target_windows = 1, config_target_native = 2;

inline constexpr std::uint32_t config_flag_cached = 1;         // --cached
inline constexpr std::uint32_t config_flag_cache_verify = 2;   // --cache-verify
inline constexpr std::uint32_t config_flag_console = 4;        // --console (the image's subsystem says it too)
inline constexpr std::uint32_t config_flag_exec = 8;           // --exec: the first record is a program to start
// --progress: an unpacking that outlasts half a second shows a window (natively a line on a
// terminal); --progress-image: the window shows the product's picture, which a Windows launcher
// carries as its resource RT_RCDATA 1, in place of the icon and the texts (needs the first flag).
inline constexpr std::uint32_t config_flag_progress = 16;
inline constexpr std::uint32_t config_flag_progress_image = 32;

// The texts, by their place in the table.
enum config_text : std::size_t {
    config_company,           // {COMPANY}, the version resource's company
    config_product,           // {PRODUCT}
    config_version,           // {VERSION}, {FILE_VERSION}, {PRODUCT_VERSION}
    config_unpack_template,   // where the application is unpacked
    config_entry,             // the first record's name, which the parent checks against the stream
    config_cache_identity,    // a cached build's tree name: the blob's identity in hex
    config_exec_arguments,    // --exec-arg: the program's fixed arguments (path templates), each ended by U+001F
    config_reserved_7,
    config_text_count
};

// The most units of each text, its 0 not counted.
inline constexpr std::size_t config_text_limits[config_text_count] = {255, 255, 255, 4095, 1023, 64, 4095, 0};

// What ends each fixed argument of the program in config_exec_arguments.
inline constexpr char16_t config_argument_end = 0x1F;

inline std::uint32_t config_load_u32(const unsigned char* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

inline std::uint64_t config_load_u64(const unsigned char* p) {
    return config_load_u32(p) | (std::uint64_t{config_load_u32(p + 4)} << 32);
}

inline void config_store_u32(unsigned char* p, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

inline void config_store_u64(unsigned char* p, std::uint64_t value) {
    config_store_u32(p, static_cast<std::uint32_t>(value));
    config_store_u32(p + 4, static_cast<std::uint32_t>(value >> 32));
}

// FNV-1a over the `size` bytes at `block`, the checksum field taken as 0: damage shows, a
// deliberate change does not (that is what a signature is for).
inline std::uint32_t config_checksum(const unsigned char* block, std::size_t size) {
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < size; ++i) {
        unsigned char byte = (i >= config_at_checksum && i < config_at_checksum + 4) ? 0 : block[i];
        h = (h ^ byte) * 16777619u;
    }
    return h;
}

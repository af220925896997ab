// The build configuration of this launcher: what `onefile build` wrote into its configuration
// block (resources/config_block.h), read by read_build_config before anything else. The same
// texts feed the version resource, so {COMPANY}, {PRODUCT} and the version placeholders always
// agree with it. Until a block is read they hold the tool's defaults (test programs set what
// they need directly).
#pragma once

#include <cstddef>
#include <cstdint>

extern const char16_t* onefile_company;
extern const char16_t* onefile_product;
extern const char16_t* onefile_version;          // as file version and product version
extern const char16_t* onefile_unpack_template;  // "{TEMP}\ZEDA_{PID}_{TIME}" unless configured
// Writer threads of the unpacking: 1 (the default) writes on the main thread and starts no
// thread; 2..64 that many; 0 one per processor, at most 8 (`--unpack-threads auto`).
extern int onefile_unpack_threads;
// A launcher built with --cached, and with --cache-verify.
extern bool onefile_cached;
extern bool onefile_cache_verify;
// The first record's name (null when unknown, or for a payload without records): the child and
// a start that joins a run form the entry's path from it without reading the payload; the parent
// checks it against the stream.
extern const char16_t* onefile_entry_name;
// A cached build's tree name, the payload's identity in hex (null without --cached), and for
// --cache-verify the name and size of every record (the record stream without the data: names,
// u64 sizes, then the end record; empty otherwise).
extern const char16_t* onefile_cache_identity;
extern const unsigned char* onefile_cache_index;
extern std::uint64_t onefile_cache_index_size;
// A launcher built with --exec: the first record is a program, started from the unpack directory
// as the run's child; onefile_exec_arguments are its fixed arguments (path templates, each ended
// by config_argument_end; null without any).
extern bool onefile_exec;
extern const char16_t* onefile_exec_arguments;

// A launcher built with --progress: a window (natively a line on a terminal) while an unpacking
// that has outlasted its delay runs; with --progress-image the window shows the product's
// picture in place of the icon and the texts.
extern bool onefile_progress;
extern bool onefile_progress_image;

// Where the payload blob lies in memory once it is attached (attach_payload), and its size.
extern const unsigned char* onefile_payload;
extern std::uint64_t onefile_payload_size;

// Reads the block at `block` (the `capacity` bytes of the .onecfg section) into the values
// above: false, changing nothing, when it is missing, of another layout or target, not written
// by the tool, damaged (its checksum, a size or a text out of bounds or past its limit, a text
// without its 0) or names a payload outside the image. Writes and maps nothing.
bool read_build_config(const unsigned char* block, std::size_t capacity);

// Where the payload and the size index lie, as the block gave them (for attach_payload).
extern std::uint64_t onefile_payload_location;
extern std::uint64_t onefile_cache_index_location;

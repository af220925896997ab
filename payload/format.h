// The payload blob's layout: what the launcher reads, the onefile tool writes and checks, and the
// tests build. Offsets from the blob's start; N is its length; integers are little-endian.
//
//   offset  size    field
//   0       2       magic "QZ"
//   2       1       kind byte: "Y", or "M" for the native target (records with attributes); one
//                   zstd frame follows
//   3       N - 12  one zstd frame holding the record stream; no content size, no dictionary, a
//                   window of at most 2^frame_window_log_limit bytes, and the content checksum
//                   (descriptor 0x04) unless packed without it (descriptor 0x00)
//   N - 9   1       end byte 0x00
//   N - 8   8       u64: N - 8, the length of everything before it
//
// The record stream, the frame's whole content:
//   { name: k >= 1 UTF-16LE units, none of them 0, then a 0 unit | u64 size | size bytes } ...
//   then the end record, a single 0 unit. In a blob of kind "M" each record has one byte of
//   attributes between its name and its size: bit 0 (record_executable) for a file that was a
//   program in the folder (natively it is unpacked as one); no other bit may be set. Windows
//   launchers, and native launchers before this kind, refuse such a blob at its header.
// A name is a path relative to the unpack directory with '\' between its components, at most
// record_name_limit units before its terminator. The first record is the entry library. The
// parent decodes the frame to its end, so that the checksum is checked before anything runs, and
// the frame must end where the end byte begins; the end byte's and the trailer's values are not
// read. A process joining a run reads only the first record's name.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr unsigned char blob_magic_0 = 'Q';
inline constexpr unsigned char blob_magic_1 = 'Z';
inline constexpr unsigned char blob_kind = 'Y';
inline constexpr unsigned char blob_kind_modes = 'M';   // the native target's: records with attributes
inline constexpr unsigned char blob_header[] = {blob_magic_0, blob_magic_1, blob_kind};
inline constexpr unsigned char record_executable = 0x01;
inline constexpr std::size_t blob_header_size = sizeof blob_header;

inline constexpr unsigned char blob_end_byte = 0x00;
inline constexpr std::size_t blob_tail_size = 1 + 8;   // end byte and length trailer

inline constexpr std::size_t record_name_limit = 1023;   // units of a name, terminator excluded
inline constexpr int frame_window_log_limit = 27;        // 128 MiB, the decoder's default limit

// Whether the n bytes at p begin with the header, compared byte by byte: of kind "Y", or also of
// kind "M" where `modes` says that the reader knows it.
inline bool blob_has_header(const unsigned char* p, std::uint64_t n, bool modes = false) {
    return n >= blob_header_size && p[0] == blob_magic_0 && p[1] == blob_magic_1 &&
           (p[2] == blob_kind || (modes && p[2] == blob_kind_modes));
}

inline std::uint64_t load_u64(const unsigned char* p) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
    return value;
}

inline void store_u64(unsigned char* p, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

// Test support: payload blobs built in memory, for the reader and unpack tests and for end-to-end
// fixtures, laid out as payload/format.h describes; the options below damage any of its parts.
// Bytes are carried in std::string (blob.data() is the blob's first byte).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "payload/format.h"

namespace test {

struct blob_record {
    std::u16string name;   // relative path with '\' separators, written as UTF-16LE
    std::string data;      // the file's bytes
    unsigned char attributes = 0;   // written only in a stream with attributes (kind "M")
};

// The record stream: each record's name, its NUL unit, (with `attributes` its attributes byte,)
// its u64 size and its data; then the end record (a NUL unit) unless end_record is false.
std::string record_stream(const std::vector<blob_record>& records, bool end_record = true, bool attributes = false);

// One zstd frame holding `content`: no content size; the content checksum (descriptor 0x04)
// when `checksum` is set, as the packer writes by default, none as with --no-checksum.
// window_log 0 leaves the window to the compressor; frame_window_log_limit gives the window
// descriptor 0x88.
std::string compress_frame(const std::string& content, int level = 3, int window_log = 0,
                           bool checksum = false);

struct blob_options {
    std::string header{std::begin(blob_header), std::end(blob_header)};   // before the frame
    bool tail = true;                         // end byte and length trailer after the frame
    unsigned char end_byte = blob_end_byte;
    std::optional<std::uint64_t> trailer;     // the trailer's value; default N - 8
    bool attributes = false;                  // kind "M": records with attributes (build_blob)
};

// header + frame + (end byte + trailer), per options.
std::string wrap_blob(const std::string& frame, const blob_options& options = {});

// The whole blob for `records`: wrap_blob(compress_frame(record_stream(records))); with
// options.attributes of kind "M", each record with its attributes.
std::string build_blob(const std::vector<blob_record>& records, const blob_options& options = {});

// Hand-made frame pieces for cases a compressor never writes. frame_header gives the zstd magic,
// descriptor 0x00 and the window descriptor for window_log (10 .. 41); raw_block one raw block
// of at most 131072 bytes; skippable_frame a skippable frame around `content`.
std::string frame_header(int window_log);
std::string raw_block(const std::string& content, bool last);
std::string skippable_frame(const std::string& content);

// The little-endian forms the stream uses.
std::string u16le(const std::u16string& text);
std::string u64le(std::uint64_t value);

// Writes bytes to a file (UTF-8 path); false on failure.
bool write_bytes(const std::string& path, const std::string& bytes);

// Pointer form of a blob's bytes for open_payload_blob.
inline const unsigned char* blob_bytes(const std::string& blob) {
    return reinterpret_cast<const unsigned char*>(blob.data());
}

}  // namespace test

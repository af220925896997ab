// The payload stream reader: decodes the blob's zstd frame on demand into one fixed output window
// and hands out the record stream strictly from the front.
#define ZSTD_STATIC_LINKING_ONLY   // ZSTD_createDCtx_advanced: the decoder's memory from the launcher
#include <zstd.h>

#include <cstring>

#include "../platform/errors.h"
#include "../platform/pal.h"
#include "../resources/build_config.h"
#include "payload.h"

namespace {

ZSTD_DCtx* decoder = nullptr;
ZSTD_inBuffer input{};                  // the frame and the tail, read in place; only the decoder moves pos
unsigned char* window = nullptr;        // output_window_size bytes from the heap
ZSTD_outBuffer output{};                // between calls: size = available count, pos = consumed count
bool frame_complete = false;            // the decoder has reached the frame's end (and its checksum)
bool records_have_attributes = false;   // a blob of kind "M"
// The linked blob lies in the image's read-only pages; input the decoder has consumed is handed
// back to the system every few MiB, so a large payload does not stay resident beside the
// decoder's window. A blob elsewhere in memory (given to open_payload_blob) is left alone.
bool release_input = false;
std::size_t released = 0;               // input bytes already handed back
constexpr std::size_t release_step = 4 << 20;

// The decoder's memory, its window of up to 128 MiB above all, written through once per run.
void* decoder_alloc(void*, std::size_t size) { return pal::heap_alloc_large(size); }
void decoder_free(void*, void* block) { pal::heap_free(block); }

// One decoder call into `out`. Unless check_checksum_elsewhere was called, the decoder checks
// the content checksum, where the frame has one, as it reaches the frame's end; a mismatch is an
// error like any other damage. False for damage.
bool decode_call(ZSTD_outBuffer* out) {
    std::size_t result = ZSTD_decompressStream(decoder, out, &input);
    if (ZSTD_isError(result)) return false;
    if (result == 0) frame_complete = true;
    if (release_input && input.pos - released >= release_step) {
        pal::release_pages(static_cast<const unsigned char*>(input.src) + released, input.pos - released);
        released = input.pos;
    }
    return true;
}

// One decoder call into the whole window.
bool decode_into_window() {
    output.size = output_window_size;
    output.pos = 0;
    if (!decode_call(&output)) return false;
    output.size = output.pos;
    output.pos = 0;
    return true;
}

// A copy cut or padded after the frame: its end is not where the end byte should follow.
bool frame_ends_at_tail() { return input.size >= blob_tail_size && input.pos == input.size - blob_tail_size; }

}  // namespace

void open_payload() {
    open_payload_blob(onefile_payload, onefile_payload_size);
    release_input = true;
}

void open_payload_blob(const unsigned char* blob, std::uint64_t size) {
    if (!blob_has_header(blob, size, pal::files_have_modes)) fail(msg_no_header);
    records_have_attributes = blob[2] == blob_kind_modes;

    window = static_cast<unsigned char*>(pal::heap_alloc(output_window_size));
    if (window == nullptr) fail(msg_no_memory);
    decoder = ZSTD_createDCtx_advanced(ZSTD_customMem{decoder_alloc, decoder_free, nullptr});
    if (decoder == nullptr) fail(msg_no_memory);

    input.src = blob + blob_header_size;
    input.size = static_cast<std::size_t>(size - blob_header_size);
    input.pos = 0;
    release_input = false;
    released = 0;
    output.dst = window;
    output.size = 0;
    output.pos = 0;
    frame_complete = false;
}

void read_payload(void* dst, std::uint64_t n) {
    if (!try_read_payload(dst, n)) fail_damaged_payload();
}

bool try_read_payload(void* dst, std::uint64_t n) {
    if (n == 0) return true;
    auto* to = static_cast<unsigned char*>(dst);
    // Set while the last decoder call of this read filled the whole window: the decoder may
    // still hold output then, even with no input left.
    bool window_filled = false;
    while (n > 0) {
        if (output.pos < output.size) {
            std::size_t k = output.size - output.pos;
            if (n < k) k = static_cast<std::size_t>(n);
            std::memcpy(to, window + output.pos, k);
            output.pos += k;
            to += k;
            n -= k;
            continue;
        }
        if (input.pos < input.size || window_filled) {
            if (!decode_into_window()) return false;
            window_filled = output.size == output_window_size;
            continue;
        }
        // No input left, nothing buffered: the stream ended before the bytes asked for.
        return false;
    }
    return true;
}

void finish_payload() {
    // Whatever the frame holds after the end record is decoded and dropped, never handed out.
    while (!frame_complete) {
        bool progress_possible = input.pos < input.size || output.size == output_window_size;
        if (!progress_possible || !decode_into_window()) fail_damaged_payload();   // cut inside the frame
    }
    output.pos = output.size;
    if (!frame_ends_at_tail()) fail_damaged_payload();
}

void check_checksum_elsewhere() { ZSTD_DCtx_setParameter(decoder, ZSTD_d_forceIgnoreChecksum, ZSTD_d_ignoreChecksum); }

bool decode_payload(unsigned char* dst, std::size_t capacity, std::size_t* produced) {
    ZSTD_outBuffer out{dst, capacity, 0};
    // The decoder may still hold output after a call that filled its buffer, input or not.
    bool filled = true;
    while (out.pos < out.size && !frame_complete && (input.pos < input.size || filled)) {
        std::size_t before = out.pos;
        if (!decode_call(&out)) return false;
        filled = out.pos == out.size;
        if (out.pos == before && input.pos == input.size) break;
    }
    *produced = out.pos;
    return true;
}

bool payload_complete() { return frame_complete; }

bool payload_checksum(std::uint32_t* stored) {
    const auto* frame = static_cast<const unsigned char*>(input.src);
    ZSTD_frameHeader header;
    if (ZSTD_getFrameHeader(&header, frame, input.size) != 0 || !header.checksumFlag || input.pos < 4) return false;
    const unsigned char* at = frame + input.pos - 4;   // the frame's last four bytes (see payload.h)
    *stored = std::uint32_t{at[0]} | (std::uint32_t{at[1]} << 8) | (std::uint32_t{at[2]} << 16) |
              (std::uint32_t{at[3]} << 24);
    return true;
}

bool payload_ends_at_tail() { return frame_complete && frame_ends_at_tail(); }

void close_payload() {
    ZSTD_freeDCtx(decoder);
    decoder = nullptr;
    pal::heap_free(window);
    window = nullptr;
    output = ZSTD_outBuffer{};
    input = ZSTD_inBuffer{};
}

bool payload_has_attributes() { return records_have_attributes; }

std::uint64_t payload_bytes_read() { return input.pos; }

std::uint64_t payload_bytes_total() { return input.size; }

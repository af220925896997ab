// The payload stream reader: decodes the blob's zstd frame on demand into one fixed output window
// and hands out the record stream strictly from the front.
#include <zstd.h>

#include <cstring>

#include "../platform/errors.h"
#include "../platform/pal.h"
#include "payload.h"

namespace {

ZSTD_DCtx* decoder = nullptr;
ZSTD_inBuffer input{};                  // the frame and the tail, read in place; only the decoder moves pos
unsigned char* window = nullptr;        // output_window_size bytes from the heap
ZSTD_outBuffer output{};                // between calls: size = available count, pos = consumed count
bool frame_complete = false;            // the decoder has reached the frame's end (and its checksum)
// The linked blob lies in the image's read-only pages; input the decoder has consumed is handed
// back to the system every few MiB, so a large payload does not stay resident beside the
// decoder's window. A blob elsewhere in memory (given to open_payload_blob) is left alone.
bool release_input = false;
std::size_t released = 0;               // input bytes already handed back
constexpr std::size_t release_step = 4 << 20;

}  // namespace

void open_payload() {
    open_payload_blob(onefile_payload, onefile_payload_size);
    release_input = true;
}

void open_payload_blob(const unsigned char* blob, std::uint64_t size) {
    if (!blob_has_header(blob, size)) fail(msg_no_header);

    window = static_cast<unsigned char*>(pal::heap_alloc(output_window_size));
    if (window == nullptr) fail(msg_no_memory);
    decoder = ZSTD_createDCtx();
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

// One decoder call into the whole window. The decoder checks the content checksum, where the
// frame has one, as it reaches the frame's end; a mismatch is an error like any other damage.
// False for damage.
bool decode_into_window() {
    output.size = output_window_size;
    output.pos = 0;
    std::size_t result = ZSTD_decompressStream(decoder, &output, &input);
    if (ZSTD_isError(result)) return false;
    if (result == 0) frame_complete = true;
    if (release_input && input.pos - released >= release_step) {
        pal::release_pages(static_cast<const unsigned char*>(input.src) + released, input.pos - released);
        released = input.pos;
    }
    output.size = output.pos;
    output.pos = 0;
    return true;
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
    // A copy cut or padded after the frame: its end is not where the end byte should follow.
    if (input.size < blob_tail_size || input.pos != input.size - blob_tail_size) fail_damaged_payload();
}

void close_payload() {
    ZSTD_freeDCtx(decoder);
    decoder = nullptr;
    pal::heap_free(window);
    window = nullptr;
    output = ZSTD_outBuffer{};
    input = ZSTD_inBuffer{};
}

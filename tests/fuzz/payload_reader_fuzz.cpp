// Fuzz target: the payload stream reader on arbitrary blobs.
//
// The input is a whole blob. It goes to open_payload_blob, and the record stream is read the way
// unpack_payload reads it (each name unit by unit, the name bounded by the 1024-unit buffer, the
// u64 size, the data in chunks of chunk_size), without writing files, up to the end record; then
// finish_payload, as the parent checks the frame to its end, and close_payload. Outcomes that pass:
//   - the end record is reached and the frame is whole;
//   - the process ends with status 2 after exactly one line, one of the reader's messages
//     ("couldn't find attached data header" only for a blob without the header, "couldn't decode
//     attached data", "couldn't allocate memory").
// Anything else fails: a crash or sanitizer report, an abnormal end, another status or message,
// a hang (libFuzzer's -timeout).
//
// Besides, every byte the reader hands out is compared with a reference decode of the same frame
// (the decoder driven in the plainest way, with the same window size), so that window handling
// that loses, repeats or invents bytes is caught too, and the reader must not fail while the
// reference still has the bytes asked for.
#include <zstd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "payload/payload.h"
#include "platform/errors.h"

namespace {

constexpr std::size_t reference_limit = std::size_t{64} << 20;

struct reference_decode {
    std::vector<unsigned char> bytes;
    bool error = false;       // the decoder reported an error after `bytes`
    bool truncated = false;   // stopped at reference_limit
    bool no_tail = false;     // ended without error with every input byte consumed
};

reference_decode decode_reference(const std::uint8_t* data, std::size_t size) {
    reference_decode ref;
    if (size < blob_header_size) return ref;
    ZSTD_DCtx* d = ZSTD_createDCtx();
    ZSTD_inBuffer in{data + blob_header_size, size - blob_header_size, 0};
    std::vector<unsigned char> window(output_window_size);
    bool filled = false;
    while (in.pos < in.size || filled) {
        ZSTD_outBuffer out{window.data(), window.size(), 0};
        std::size_t r = ZSTD_decompressStream(d, &out, &in);
        if (ZSTD_isError(r)) {
            ref.error = true;
            break;
        }
        ref.bytes.insert(ref.bytes.end(), window.data(), window.data() + out.pos);
        filled = out.pos == out.size;
        if (ref.bytes.size() >= reference_limit) {
            ref.truncated = true;
            break;
        }
    }
    ref.no_tail = !ref.error && !ref.truncated && in.pos == in.size;
    ZSTD_freeDCtx(d);
    return ref;
}

// The reader's output so far and the reference it is held against (globals: they are read after
// a longjmp out of the launcher).
const reference_decode* reference = nullptr;
std::uint64_t delivered = 0;
std::uint64_t pending = 0;        // delivered plus the bytes of the read in progress
bool name_limit_hit = false;
bool finishing = false;           // past the end record, in finish_payload
unsigned char chunk[chunk_size];

void read_checked(void* dst, std::uint64_t n) {
    pending = delivered + n;
    read_payload(dst, n);
    // Bytes past the reference's end may only come when the reference stopped at its limit.
    if (delivered + n > reference->bytes.size()) {
        FUZZ_CHECK(reference->truncated);
    } else {
        FUZZ_CHECK(std::memcmp(dst, reference->bytes.data() + delivered, n) == 0);
    }
    delivered += n;
}

void read_stream() {
    for (;;) {
        std::size_t i = 0;
        for (;; ++i) {
            unsigned char bytes[2];
            read_checked(bytes, 2);
            auto unit = static_cast<char16_t>(bytes[0] | (bytes[1] << 8));
            if (unit != 0 && i + 1 == name_capacity) {
                name_limit_hit = true;
                fail(msg_decode);
            }
            if (unit == 0) break;
        }
        if (i == 0) return;   // the end record
        unsigned char size_bytes[8];
        read_checked(size_bytes, 8);
        std::uint64_t size = load_u64(size_bytes);
        while (size > 0) {
            std::uint32_t k = size < chunk_size ? static_cast<std::uint32_t>(size) : chunk_size;
            read_checked(chunk, k);
            size -= k;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const unsigned char nothing = 0;
    if (data == nullptr) data = &nothing;
    const bool header_ok = blob_has_header(data, size, pal::files_have_modes);

    reference_decode ref = decode_reference(data, size);
    reference = &ref;
    delivered = 0;
    pending = 0;
    name_limit_hit = false;
    finishing = false;

    fuzz::arm();
    if (setjmp(fuzz::trap.jump) == 0) {
        open_payload_blob(data, size);
        read_stream();
        finishing = true;
        finish_payload();
        fuzz::disarm();
        FUZZ_CHECK(header_ok);
    } else {
        FUZZ_CHECK(fuzz::trap.how == fuzz::ending::exit);
        FUZZ_CHECK(fuzz::trap.status == failure_status);
        FUZZ_CHECK(fuzz::trap.lines == 1);
        const std::string& m = fuzz::trap.message;
        if (!header_ok) {
            FUZZ_CHECK(m == msg_no_header);
        } else {
            FUZZ_CHECK(m == msg_decode || m == msg_no_memory);
            // The reader may fail to decode only once it is asked for bytes that the frame does
            // not give (the reference's clean end or its error), or at the name limit. One case
            // is left open by the design: a blob whose frame ends with its last input byte (no end
            // byte and trailer after it) may leave decoded bytes inside the decoder after a read
            // that drained a full window; the next read finds no input, a drained window and a
            // clear window-filled mark (it belongs to one call), and ends. With the tail that
            // every blob carries, input is left in that case and the decoder is called again.
            // Past the end record the frame's checksum and end are checked: any frame may fail there.
            if (m == msg_decode && !ref.truncated && !ref.no_tail && !name_limit_hit && !finishing &&
                pending <= ref.bytes.size()) {
                std::fprintf(stderr, "reader failed at a read ending at %llu; the reference gives %zu bytes%s\n",
                             static_cast<unsigned long long>(pending), ref.bytes.size(),
                             ref.error ? ", then an error" : "");
                fuzz::violated("the reader failed to decode bytes that the frame holds");
            }
        }
    }
    close_payload();
    reference = nullptr;
    return 0;
}

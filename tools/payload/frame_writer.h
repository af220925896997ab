// The one zstd frame of a blob, written as the launcher needs it: no content size or dictionary,
// a window that holds the whole record stream within the launcher's limit, for a large stream raw
// blocks first, and the content checksum unless it is turned off.
#pragma once

#include <zstd.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "tools/host/files.h"
#include "payload/xxh64.h"

namespace onefile {

// The smallest window log that holds the whole record stream, within the launcher's limit.
int window_log_for(std::uint64_t stream_bytes);

class frame_writer {
public:
    // threads 0 compresses on this thread. raw_start puts the stream's first bytes into raw
    // blocks (see feed). checksum sets the frame's content checksum flag (descriptor 0x04) and
    // ends the frame with the low 32 bits of the stream's XXH64; without it the descriptor is 0x00.
    frame_writer(atomic_output& out, int level, int threads, int window_log, bool raw_start,
                 bool checksum);

    // Feeds the next bytes of the record stream; finish feeds the last and ends the frame.
    void feed(const void* data, std::size_t size);
    void finish(const void* data, std::size_t size);

    // Whether the frame's header says what the launcher expects; after finish.
    bool header_as_expected() const;

private:
    struct cctx_free {
        void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
    };

    std::size_t take_raw(const void* data, std::size_t size);
    void write_header();
    void write_raw_block();
    void emit(const unsigned char* data, std::size_t size);
    void set(ZSTD_cParameter parameter, int value);
    void compress(const void* data, std::size_t size, ZSTD_EndDirective mode);

    atomic_output& out_;
    std::unique_ptr<ZSTD_CCtx, cctx_free> cctx_;
    std::vector<unsigned char> buffer_;
    std::vector<unsigned char> head_;   // the frame's first bytes, enough for its header
    int window_log_;
    std::vector<unsigned char> raw_;
    bool raw_written_;
    bool compressor_started_ = false;
    bool checksum_;
    xxh64_state hash_;
};

}  // namespace onefile

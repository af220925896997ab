#define ZSTD_STATIC_LINKING_ONLY   // frame header access
#include "tools/payload/frame_writer.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "payload/format.h"
#include "tools/onefile.h"

namespace onefile {

namespace {

constexpr int job_size = 16 << 20;                          // bytes of record stream per compression job
constexpr std::size_t raw_block_size = 128 << 10;           // the largest block zstd allows
constexpr std::size_t raw_size = raw_block_size + 1;

}  // namespace

int window_log_for(std::uint64_t stream_bytes) {
    int log = ZSTD_WINDOWLOG_MIN;
    while (log < frame_window_log_limit && (std::uint64_t{1} << log) < stream_bytes) ++log;
    return log;
}

frame_writer::frame_writer(atomic_output& out, int level, int threads, int window_log, bool raw_start,
                           bool checksum)
    : out_(out), cctx_(ZSTD_createCCtx()), buffer_(ZSTD_CStreamOutSize() * 8), window_log_(window_log),
      raw_written_(!raw_start), checksum_(checksum) {
    if (!cctx_) throw error("out of memory for the compressor");
    xxh64_reset(&hash_);
    set(ZSTD_c_compressionLevel, level);
    set(ZSTD_c_windowLog, window_log);
    // The checksum covers the raw blocks too, which the compressor never sees: this writer
    // computes it (hash_) and the compressor writes none.
    set(ZSTD_c_checksumFlag, 0);
    set(ZSTD_c_contentSizeFlag, 0);
    set(ZSTD_c_dictIDFlag, 0);
    // Long-distance matching finds repeats across the whole window cheaply. Without it a job
    // needs an overlap of a quarter window (32 MiB) from the job before, which also raises
    // every job to that size: half the workers idle on an application of a few hundred MB.
    set(ZSTD_c_enableLongDistanceMatching, 1);
    // Worker threads still give one frame. A library built without threads refuses the
    // parameter; it then compresses on this thread.
    // Jobs of a fixed size keep the workers busy on a few hundred megabytes (the library's
    // own choice grows with the level to hundreds of megabytes per job) and make the output
    // the same whatever the number of workers.
    if (threads > 0 && !ZSTD_isError(ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_nbWorkers, threads)))
        set(ZSTD_c_jobSize, job_size);
}

// The first raw_size bytes of the record stream go into the frame as raw blocks, the rest
// through the compressor. A launcher that joins a run makes one decoder call for its 128 KiB
// window (the entry library's name lies at the start), and that call decodes two blocks:
// the one that fills the window and, eagerly, the next. A raw block of 128 KiB and one of a
// single byte cost it a copy instead of decoding; the price is at most 128 KiB of the blob,
// paid only by streams large enough for it not to matter (raw_start).
void frame_writer::feed(const void* data, std::size_t size) {
    if (checksum_) xxh64_update(&hash_, data, size);
    const std::size_t taken = take_raw(data, size);
    if (taken == size) return;
    compress(static_cast<const unsigned char*>(data) + taken, size - taken, ZSTD_e_continue);
}

void frame_writer::finish(const void* data, std::size_t size) {
    if (checksum_) xxh64_update(&hash_, data, size);
    const std::size_t taken = take_raw(data, size);
    if (!raw_written_) write_raw_block();
    // Told the whole input at its first call, the compressor would record the content size
    // and drop the window descriptor: it gets the rest first, then the end.
    compress(static_cast<const unsigned char*>(data) + taken, size - taken, ZSTD_e_continue);
    compress(nullptr, 0, ZSTD_e_end);
    if (checksum_) {
        const auto low = static_cast<std::uint32_t>(xxh64_digest(&hash_));
        const unsigned char bytes[4] = {static_cast<unsigned char>(low), static_cast<unsigned char>(low >> 8),
                                        static_cast<unsigned char>(low >> 16), static_cast<unsigned char>(low >> 24)};
        emit(bytes, sizeof bytes);
    }
}

bool frame_writer::header_as_expected() const {
    ZSTD_frameHeader fh{};
    return ZSTD_getFrameHeader(&fh, head_.data(), head_.size()) == 0 && fh.frameType == ZSTD_frame &&
           fh.windowSize <= (std::uint64_t{1} << frame_window_log_limit) && (fh.checksumFlag != 0) == checksum_ &&
           fh.dictID == 0 && fh.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN;
}

// Collects the stream's first bytes; writes the frame header and the raw blocks once full.
std::size_t frame_writer::take_raw(const void* data, std::size_t size) {
    if (raw_written_) return 0;
    const std::size_t k = std::min(size, raw_size - raw_.size());
    raw_.insert(raw_.end(), static_cast<const unsigned char*>(data),
                static_cast<const unsigned char*>(data) + k);
    if (raw_.size() == raw_size) write_raw_block();
    return k;
}

// The frame header: the magic, the descriptor (no content size or dictionary, the checksum flag
// 0x04 when there is one) and the window descriptor. The compressor writes the same header with
// descriptor 0x00; its own is always dropped (see compress).
void frame_writer::write_header() {
    const unsigned char header[6] = {0x28, 0xB5, 0x2F, 0xFD, static_cast<unsigned char>(checksum_ ? 0x04 : 0x00),
                                     static_cast<unsigned char>((window_log_ - 10) << 3)};
    emit(header, sizeof header);
}

// The frame header and raw blocks that are not the last one. A block holds no more than the
// window either; the window holds the whole stream. The compressor's blocks follow these, and
// their matches reach no further back than the window.
void frame_writer::write_raw_block() {
    raw_written_ = true;
    write_header();
    const std::size_t block_limit = std::min(raw_block_size, std::size_t{1} << window_log_);
    for (std::size_t at = 0; at < raw_.size(); at += block_limit) {
        const auto n = static_cast<std::uint32_t>(std::min(block_limit, raw_.size() - at));
        const unsigned char block[3] = {static_cast<unsigned char>(n << 3),   // raw, not last
                                        static_cast<unsigned char>(n >> 5),
                                        static_cast<unsigned char>(n >> 13)};
        emit(block, sizeof block);
        emit(raw_.data() + at, n);
    }
    raw_.clear();
    raw_.shrink_to_fit();
}

void frame_writer::emit(const unsigned char* data, std::size_t size) {
    const auto keep = std::min<std::size_t>(ZSTD_FRAMEHEADERSIZE_MAX - head_.size(), size);
    head_.insert(head_.end(), data, data + keep);
    out_.write(data, size);
}

void frame_writer::set(ZSTD_cParameter parameter, int value) {
    const std::size_t rc = ZSTD_CCtx_setParameter(cctx_.get(), parameter, value);
    if (ZSTD_isError(rc))
        throw error(std::string("compressor setting refused: ") + ZSTD_getErrorName(rc));
}

void frame_writer::compress(const void* data, std::size_t size, ZSTD_EndDirective mode) {
    ZSTD_inBuffer in{data, size, 0};
    while (true) {
        ZSTD_outBuffer out{buffer_.data(), buffer_.size(), 0};
        const std::size_t rc = ZSTD_compressStream2(cctx_.get(), &out, &in, mode);
        if (ZSTD_isError(rc))
            throw error(std::string("compression failed: ") + ZSTD_getErrorName(rc));
        std::size_t from = 0;
        if (out.pos > 0 && !compressor_started_) {
            // The compressor's frame header, without checksum flag; this writer's own stands in
            // its place (written already in front of raw blocks).
            compressor_started_ = true;
            const unsigned char expected[6] = {0x28, 0xB5, 0x2F, 0xFD, 0x00,
                                               static_cast<unsigned char>((window_log_ - 10) << 3)};
            if (out.pos < 6 || std::memcmp(buffer_.data(), expected, 6) != 0)
                throw error("the compressor began its frame with an unexpected header");
            if (head_.empty()) write_header();
            from = 6;
        }
        if (out.pos > from) emit(buffer_.data() + from, out.pos - from);
        if (mode == ZSTD_e_end ? rc == 0 : in.pos == in.size) break;
    }
}

}  // namespace onefile

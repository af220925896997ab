#include "blob_builder.h"

#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace test {

// Adds no NUL; record_stream writes that itself.
std::string u16le(const std::u16string& text) {
    std::string out;
    for (char16_t unit : text) {
        out.push_back(static_cast<char>(unit & 0xFF));
        out.push_back(static_cast<char>(unit >> 8));
    }
    return out;
}

std::string u64le(std::uint64_t value) {
    unsigned char bytes[8];
    store_u64(bytes, value);
    return std::string(bytes, bytes + 8);
}

std::string record_stream(const std::vector<blob_record>& records, bool end_record, bool attributes) {
    std::string out;
    for (const blob_record& r : records) {
        out += u16le(r.name);
        out += u16le(std::u16string(1, u'\0'));
        if (attributes) out.push_back(static_cast<char>(r.attributes));
        out += u64le(r.data.size());
        out += r.data;
    }
    if (end_record) out += std::string(2, '\0');
    return out;
}

std::string compress_frame(const std::string& content, int level, int window_log, bool checksum) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    if (cctx == nullptr) throw std::runtime_error("ZSTD_createCCtx failed");
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, checksum ? 1 : 0);
    if (window_log != 0) ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window_log);

    // The content goes in before the frame is ended, so that the compressor does not know its
    // size and keeps the window it was given.
    std::string out;
    std::string buffer(ZSTD_CStreamOutSize(), '\0');
    ZSTD_inBuffer in{content.data(), content.size(), 0};
    for (;;) {
        ZSTD_outBuffer o{buffer.data(), buffer.size(), 0};
        // Empty content goes straight to ending the frame.
        ZSTD_EndDirective mode = in.pos < in.size ? ZSTD_e_continue : ZSTD_e_end;
        std::size_t left = ZSTD_compressStream2(cctx, &o, &in, mode);
        if (ZSTD_isError(left)) {
            // The context is a raw pointer, so it must be freed before the throw.
            ZSTD_freeCCtx(cctx);
            throw std::runtime_error(ZSTD_getErrorName(left));
        }
        out.append(buffer.data(), o.pos);
        // Ending may take several rounds when the output exceeds the buffer; only 0 left in end
        // mode means the frame is complete.
        if (mode == ZSTD_e_end && left == 0) break;
    }
    ZSTD_freeCCtx(cctx);
    return out;
}

std::string wrap_blob(const std::string& frame, const blob_options& options) {
    std::string blob = options.header + frame;
    if (options.tail) {
        blob.push_back(static_cast<char>(options.end_byte));
        // The size is taken after the end byte and before the trailer, so a blob of 100 bytes in
        // all carries 92.
        blob += u64le(options.trailer ? *options.trailer : blob.size());
    }
    return blob;
}

std::string build_blob(const std::vector<blob_record>& records, const blob_options& options) {
    if (!options.attributes) return wrap_blob(compress_frame(record_stream(records)), options);
    blob_options with = options;
    with.header = {static_cast<char>(blob_magic_0), static_cast<char>(blob_magic_1), static_cast<char>(blob_kind_modes)};
    return wrap_blob(compress_frame(record_stream(records, true, true)), with);
}

std::string frame_header(int window_log) {
    std::string out("\x28\xB5\x2F\xFD", 4);
    out.push_back('\0');                                       // descriptor: nothing optional
    // The exponent sits in the upper five bits: window_log 27 gives 17 << 3, which is 0x88.
    out.push_back(static_cast<char>((window_log - 10) << 3));  // exponent, mantissa 0
    return out;
}

std::string raw_block(const std::string& content, bool last) {
    // Bit 0 marks the last block, bits 1 and 2 stay 0 for raw, and the size starts at bit 3: five
    // last bytes give 0x29.
    std::uint32_t header = static_cast<std::uint32_t>(content.size()) << 3 | (last ? 1u : 0u);
    std::string out;
    for (int i = 0; i < 3; ++i) out.push_back(static_cast<char>((header >> (8 * i)) & 0xFF));
    return out + content;
}

std::string skippable_frame(const std::string& content) {
    std::string out("\x50\x2A\x4D\x18", 4);
    std::uint32_t size = static_cast<std::uint32_t>(content.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
    return out + content;
}

bool write_bytes(const std::string& path, const std::string& bytes) {
    // Going through u8string makes the path read as UTF-8 on Windows too, not in the local code
    // page.
    std::u8string utf8(path.begin(), path.end());
    std::ofstream f(std::filesystem::path(utf8), std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes, so a write that fails late still shows in the result.
    f.close();
    return !f.fail();
}

}  // namespace test

// The payload stream reader over blobs built in memory: header check, window handling, the end
// of the stream and the decoder's failures.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>


#include "payload/payload.h"
#include "platform/pal_test.h"
#include "support/blob_builder.h"
#include "support/streams.h"

namespace {

// Bytes that compress poorly, so that frames hold raw blocks and many windows of output.
std::string noise(std::size_t n, std::uint32_t seed = 1) {
    std::string out(n, '\0');
    for (auto& c : out) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return out;
}

// Compressible bytes: one frame block decodes into far more than a window.
std::string text_like(std::size_t n) {
    std::string out;
    while (out.size() < n) out += "record stream " + std::to_string(out.size() % 977) + "\n";
    out.resize(n);
    return out;
}

std::string read_all(std::uint64_t n) {
    std::string out(n, '\0');
    read_payload(out.data(), n);
    return out;
}

const char decode_failure[] = "Error, couldn't decode attached data\\.";

class PayloadReader : public ::testing::Test {
protected:
    void SetUp() override { pal::reset_seam(); }
    void TearDown() override { pal::reset_seam(); }
};

TEST_F(PayloadReader, DeliversTheStreamWhateverTheReadSizes) {
    const std::size_t w = output_window_size;
    struct shape {
        const char* name;
        std::vector<std::size_t> reads;   // the rest is read in one piece at the end
    };
    const shape shapes[] = {
        {"one read larger than several windows", {}},
        {"small reads across the first boundary", {2, 8, w - 11, 2, 8}},
        {"read that ends exactly at the boundary", {w, 1, w - 1, 3}},
        {"reads larger than the window in turn", {w + 1, 2 * w + 7, 1}},
    };
    for (const std::string& content : {noise(3 * w + 4321), text_like(5 * w + 77)}) {
        std::string blob = test::wrap_blob(test::compress_frame(content));
        for (const shape& s : shapes) {
            SCOPED_TRACE(s.name);
            open_payload_blob(test::blob_bytes(blob), blob.size());
            std::string got;
            for (std::size_t n : s.reads) got += read_all(n);
            got += read_all(content.size() - got.size());
            close_payload();
            EXPECT_TRUE(got == content);
        }
    }
}

TEST_F(PayloadReader, ReadsTheShippedFrameFormWithItsFullWindow) {
    // No content size, no checksum, window log 27: descriptor 0x00, window descriptor 0x88.
    std::string content = text_like(300000);
    std::string frame = test::compress_frame(content, 3, frame_window_log_limit);
    ASSERT_GE(frame.size(), 6u);
    EXPECT_EQ(frame.substr(0, 6), std::string("\x28\xB5\x2F\xFD\x00\x88", 6));
    std::string blob = test::wrap_blob(frame);
    open_payload_blob(test::blob_bytes(blob), blob.size());
    EXPECT_TRUE(read_all(content.size()) == content);
    close_payload();
}

TEST_F(PayloadReader, ZeroByteReadLeavesTheDecoderAlone) {
    // The frame is garbage: any decoder call would fail.
    std::string blob = test::wrap_blob("not a zstd frame at all");
    open_payload_blob(test::blob_bytes(blob), blob.size());
    char byte = 'x';
    read_payload(&byte, 0);
    read_payload(nullptr, 0);
    EXPECT_EQ(byte, 'x');
    EXPECT_EXIT(
        {
            test::stdout_to_stderr();
            read_payload(&byte, 1);
        },
        ::testing::ExitedWithCode(2), decode_failure);
    close_payload();
}

TEST_F(PayloadReader, DecoderCallWithoutOutputIsFollowedByAnother) {
    // A skippable frame ahead of the data: the first call consumes it and produces nothing.
    std::string frame = test::skippable_frame("skip me") + test::frame_header(20) +
                        test::raw_block("abc", false) + test::raw_block("", false) +
                        test::raw_block("def", true);
    std::string blob = test::wrap_blob(frame);
    open_payload_blob(test::blob_bytes(blob), blob.size());
    EXPECT_EQ(read_all(6), "abcdef");
    close_payload();
}

TEST_F(PayloadReader, TailIsNeverReadWhenTheStreamEndsProperly) {
    std::string content = noise(200000);
    test::blob_options damaged;
    damaged.end_byte = 0x5A;
    damaged.trailer = 12345;
    std::string blob = test::wrap_blob(test::compress_frame(content), damaged);
    open_payload_blob(test::blob_bytes(blob), blob.size());
    EXPECT_TRUE(read_all(content.size()) == content);
    close_payload();
}

TEST_F(PayloadReader, ReadsPastTheStreamEndWithDecodeFailure) {
    std::string content = noise(140000);
    std::string frame = test::compress_frame(content);
    std::string cut_frame = test::frame_header(20) +
                            test::raw_block(content.substr(0, output_window_size), false) +
                            test::raw_block(content.substr(output_window_size), true);
    cut_frame.resize(cut_frame.size() - 100);
    test::blob_options no_tail;
    no_tail.tail = false;
    struct reading {
        const char* name;
        std::string blob;
        std::size_t good;   // bytes that read back before the failing read
    };
    const reading cases[] = {
        // The decoder meets the end byte and the trailer, which start no frame.
        {"stream ends before the bytes asked for", test::wrap_blob(frame), content.size()},
        // The frame is cut inside its second block: the first block's bytes still arrive.
        {"frame cut inside", test::wrap_blob(cut_frame), output_window_size},
        // No tail at all: the input is used up, the window drained, nothing held back. The
        // reader must end rather than wait for input that cannot come.
        {"input ends exactly at the frame end", test::wrap_blob(frame, no_tail), content.size()},
        {"empty frame content, no tail",
         test::wrap_blob(test::frame_header(20) + test::raw_block("", true), no_tail), 0},
    };
    for (const reading& r : cases) {
        SCOPED_TRACE(r.name);
        EXPECT_EXIT(
            {
                test::stdout_to_stderr();
                open_payload_blob(test::blob_bytes(r.blob), r.blob.size());
                std::string got = read_all(r.good);
                if (got != content.substr(0, r.good)) std::exit(3);
                read_all(2);
                std::exit(0);
            },
            ::testing::ExitedWithCode(2), decode_failure);
    }
}

TEST_F(PayloadReader, WindowAboveTheLimitIsRefused) {
    std::string blob = test::wrap_blob(test::frame_header(28) + test::raw_block("abc", true));
    EXPECT_EXIT(
        {
            test::stdout_to_stderr();
            open_payload_blob(test::blob_bytes(blob), blob.size());
            read_all(3);
            std::exit(0);
        },
        ::testing::ExitedWithCode(2), decode_failure);
}

TEST_F(PayloadReader, WrongHeaderIsRefusedBeforeAnythingIsDecoded) {
    std::string frame = test::compress_frame("abc");
    auto with_header = [&](const char* header) {
        test::blob_options o;
        o.header = header;
        return test::wrap_blob(frame, o);
    };
    const std::string good = test::wrap_blob(frame);
    struct header_case {
        const char* name;
        std::string blob;
        std::uint64_t size;   // the size handed to the reader
    };
    const header_case cases[] = {
        {"wrong first magic byte", with_header("PZY"), good.size()},
        {"wrong second magic byte", with_header("QQY"), good.size()},
        {"wrong kind byte", with_header("QZX"), good.size()},
        {"lower case", with_header("qzy"), good.size()},
        {"blob shorter than the header", good, 2},
        {"empty blob", good, 0},
    };
    for (const header_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                test::stdout_to_stderr();
                open_payload_blob(test::blob_bytes(c.blob), c.size);
                std::exit(0);
            },
            ::testing::ExitedWithCode(2), "Error, couldn't find attached data header\\.");
    }
}

TEST_F(PayloadReader, WindowOrDecoderThatCannotBeAllocatedIsReported) {
    std::string blob = test::wrap_blob(test::compress_frame("abc"));
    for (pal::op what : {pal::op::heap_alloc, pal::op::heap_alloc_large}) {
        EXPECT_EXIT(
            {
                test::stdout_to_stderr();
                pal::fail_op(what, pal::error_not_enough_memory);
                open_payload_blob(test::blob_bytes(blob), blob.size());
                std::exit(0);
            },
            ::testing::ExitedWithCode(2), "Error, couldn't allocate memory\\.");
    }
}

}  // namespace

// How long writing a Windows product takes, against writing the same number of bytes plainly:
//
//   image_write_bench PREBUILT [MIB [ROUNDS]]
//
// A payload of MIB MiB (default 250) is made once in a temporary folder and mapped, as the tool
// maps a payload file. Each round writes the product from PREBUILT through an atomic output
// (laying it out, checksumming, writing), and, as the peer measured in the same run, a plain
// file of the same size through the same kind of output from the same mapping. Prints the
// median of each and their ratio; it asserts nothing about time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/host/files.h"
#include "tools/image/pe_writer.h"
#include "tools/image/resources.h"
#include "tools/onefile.h"

namespace fs = std::filesystem;
using namespace onefile;
using clock_type = std::chrono::steady_clock;

namespace {

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: image_write_bench PREBUILT [MIB [ROUNDS]]\n");
        return 2;
    }
    const std::string prebuilt = read_file(argv[1]);
    const std::size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 250;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    temporary_directory work("onefile-image-bench");

    // Bytes that look like a compressed payload, written once.
    {
        std::string chunk(1 << 20, '\0');
        std::uint64_t x = 0x9e3779b97f4a7c15ull;
        atomic_output out(work.path() / "payload.bin");
        for (std::size_t i = 0; i < mib; ++i) {
            for (auto& c : chunk) {
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                c = static_cast<char>(x >> 24);
            }
            out.write(chunk.data(), chunk.size());
        }
        out.commit();
    }
    const mapped_file payload(work.path() / "payload.bin");
    image::version_texts texts;
    texts.numbers = {1, 0, 0, 0};
    texts.company = u"Bench";
    texts.product = u"Bench";
    texts.version = u"1.0.0.0";
    texts.original_filename = u"bench.exe";
    const auto resources = image::product_resource_list({std::string(10000, 'i'), "<assembly/>", texts, {}});

    std::vector<double> product_times, plain_times;
    std::uint64_t size = 0;
    for (int round = 0; round < rounds; ++round) {
        {
            const auto start = clock_type::now();
            const image::pe_writer writer(prebuilt, quoted(argv[1]), resources, payload.bytes().size(), image::pe_subsystem::gui);
            atomic_output out(work.path() / "product.exe");
            writer.write(std::string(64, 'c'), payload.bytes(),
                         [&](std::string_view piece) { out.write(piece.data(), piece.size()); });
            out.commit();
            product_times.push_back(seconds_since(start));
            size = writer.file_size();
        }
        fs::remove(work.path() / "product.exe");
        {
            const auto start = clock_type::now();
            atomic_output out(work.path() / "plain.bin");
            const std::string head(size - payload.bytes().size(), '\0');
            out.write(head.data(), head.size());
            out.write(payload.bytes().data(), payload.bytes().size());
            out.commit();
            plain_times.push_back(seconds_since(start));
        }
        fs::remove(work.path() / "plain.bin");
    }
    const double product = median(product_times), plain = median(plain_times);
    std::printf("image_write_bench: %zu MiB payload, %llu-byte product, %d rounds\n", mib,
                static_cast<unsigned long long>(size), rounds);
    std::printf("  write_pe    %.3f s\n  plain_write %.3f s\n  write_pe/plain_write=%.2f\n", product, plain, product / plain);
    return 0;
}

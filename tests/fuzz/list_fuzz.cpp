// Fuzz target: onefile::list on arbitrary files.
//
// The input is written to a file of its own and listed. onefile::error is the expected failure;
// any other exception escapes and is reported as a crash, like a sanitizer report, a hang
// (-timeout) or a huge allocation (bench/fuzz runs with -malloc_limit_mb).
//
// A blob that the tool accepts must also be one the launcher unpacks: its records are then read
// with the launcher's reader (open_payload_blob, names unit by unit, sizes, data) and must come
// out the same, in the same order, up to the end record, with no failure.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "payload/payload.h"
#include "tools/onefile.h"

namespace {

std::string blob_path() {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/onefile-fuzz-list-" + std::to_string(getpid()) + ".blob";
}

unsigned char chunk[chunk_size];

// The launcher's reading of the stream; records into `out`.
void read_records(const std::uint8_t* data, std::size_t size, std::vector<onefile::record_info>& out) {
    open_payload_blob(data, size);
    for (;;) {
        onefile::record_info r;
        for (;;) {
            unsigned char b[2];
            read_payload(b, 2);
            auto unit = static_cast<char16_t>(b[0] | (b[1] << 8));
            if (unit == 0) break;
            FUZZ_CHECK(r.name.size() + 1 < name_capacity);
            r.name.push_back(unit);
        }
        if (r.name.empty()) break;
        unsigned char s[8];
        read_payload(s, 8);
        r.size = load_u64(s);
        for (std::uint64_t left = r.size; left > 0;) {
            std::uint32_t k = left < chunk_size ? static_cast<std::uint32_t>(left) : chunk_size;
            read_payload(chunk, k);
            left -= k;
        }
        out.push_back(r);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = blob_path();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        std::perror(path.c_str());
        std::abort();
    }
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);

    std::vector<onefile::record_info> records;
    bool accepted = false;
    try {
        records = onefile::list(path);
        accepted = true;
    } catch (const onefile::error& e) {
        FUZZ_CHECK(e.what()[0] != 0);
    }
    std::remove(path.c_str());
    if (!accepted) return 0;

    static std::vector<onefile::record_info> read;
    read.clear();
    fuzz::arm();
    if (setjmp(fuzz::trap.jump) == 0) {
        read_records(data, size, read);
        fuzz::disarm();
    } else {
        close_payload();
        fuzz::violated("the launcher's reader fails on a blob that onefile list accepts");
    }
    close_payload();
    FUZZ_CHECK(read.size() == records.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
        FUZZ_CHECK(read[i].name == records[i].name);
        FUZZ_CHECK(read[i].size == records[i].size);
    }
    return 0;
}

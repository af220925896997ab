// A prebuilt launcher in miniature, for the image writers' tests: it reserves the configuration
// block in .onecfg (onecfg.*.S) and, run as a product, prints the checksum of that block and of
// the payload as it finds them at run time.
//
// The test's block starts with "IMGTEST1" and the payload's file offset and size (two 64-bit
// little-endian numbers), as a real block will carry them. On Windows the payload is found the
// way a launcher that maps it would: through the section table of its own image in memory. On
// Linux the program maps its own executable file at the offset the block gives.
//
// Output, one line each: "config HASH", "payload HASH SIZE" and, on Windows, "payload-rva RVA";
// hashes are 64-bit FNV-1a in hexadecimal. Exit status 0, or 1 with a line on standard error.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#define CONFIG_SIZE 65536
extern const unsigned char onefile_config[CONFIG_SIZE];

static uint64_t fnv1a(const unsigned char* data, size_t size) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 0x100000001b3ull;
    return hash;
}

static uint64_t block_u64(size_t at) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | onefile_config[at + (size_t)i];
    return value;
}

static int fail(const char* what) {
    fprintf(stderr, "fixture: %s\n", what);
    return 1;
}

int main(void) {
    printf("config %016llx\n", (unsigned long long)fnv1a(onefile_config, CONFIG_SIZE));
    if (memcmp(onefile_config, "IMGTEST1", 8) != 0) return fail("the configuration block is not filled in");
    const uint64_t offset = block_u64(8), size = block_u64(16);
#ifdef _WIN32
    const unsigned char* base = (const unsigned char*)GetModuleHandleW(NULL);
    const IMAGE_DOS_HEADER* dos = (const IMAGE_DOS_HEADER*)base;
    const IMAGE_NT_HEADERS64* nt = (const IMAGE_NT_HEADERS64*)(base + dos->e_lfanew);
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
    for (unsigned i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
        if (memcmp(section->Name, ".payload", 8) != 0) continue;
        if (section->PointerToRawData != offset || section->Misc.VirtualSize != size)
            return fail("the payload section is not where the block says");
        printf("payload %016llx %llu\n", (unsigned long long)fnv1a(base + section->VirtualAddress, size),
               (unsigned long long)size);
        printf("payload-rva %lx\n", (unsigned long)section->VirtualAddress);
        return 0;
    }
    return fail("no payload section in the image");
#else
    const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("cannot open the own executable");
    if (size == 0) {
        printf("payload %016llx 0\n", (unsigned long long)fnv1a(NULL, 0));
        return 0;
    }
    const void* data = mmap(NULL, (size_t)size, PROT_READ, MAP_PRIVATE, fd, (off_t)offset);
    if (data == MAP_FAILED) return fail("cannot map the payload");
    printf("payload %016llx %llu\n", (unsigned long long)fnv1a((const unsigned char*)data, (size_t)size),
           (unsigned long long)size);
    return 0;
#endif
}

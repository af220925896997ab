// Large blocks outside ASan's heap, for the targets that decode payload frames.
//
// A frame may declare a window of up to 128 MiB, and libzstd then allocates a block of that size
// for every input. ASan poisons and unpoisons the shadow of every heap block, which makes one
// such input take ~50 ms. libzstd is not instrumented (Debian's static library), so ASan checks
// nothing inside its blocks anyway. Linked with -Wl,--wrap=malloc,--wrap=calloc,--wrap=free, the
// objects of the program (the launcher's, libzstd's) get blocks of 4 MiB and more straight from
// mmap; smaller ones, the launcher's 128 KiB output window among them, stay on ASan's heap.
#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>

extern "C" {
void* __real_malloc(std::size_t size);
void* __real_calloc(std::size_t count, std::size_t size);
void __real_free(void* block);
}

namespace {

constexpr std::size_t threshold = std::size_t{4} << 20;
constexpr int slots = 64;

struct mapped {
    void* block;
    std::size_t size;
};
mapped blocks[slots];

void* map_block(std::size_t size) {
    for (auto& slot : blocks) {
        if (slot.block != nullptr) continue;
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return nullptr;
        slot = {p, size};
        return p;
    }
    return nullptr;   // more large blocks at once than anything here makes
}

}  // namespace

extern "C" {

void* __wrap_malloc(std::size_t size) {
    return size >= threshold ? map_block(size) : __real_malloc(size);
}

void* __wrap_calloc(std::size_t count, std::size_t size) {
    if (size != 0 && count > static_cast<std::size_t>(-1) / size) return nullptr;
    // mmap gives zeroed pages.
    return count * size >= threshold ? map_block(count * size) : __real_calloc(count, size);
}

void __wrap_free(void* block) {
    if (block == nullptr) return;
    for (auto& slot : blocks) {
        if (slot.block == block) {
            munmap(slot.block, slot.size);
            slot = {nullptr, 0};
            return;
        }
    }
    __real_free(block);
}

}

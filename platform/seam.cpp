// Fault injection and call counting for the platform layer (pal_test.h). The counters are
// atomic; an armed fault is counted down under a small lock of its own, since the writer threads
// of a parallel unpacking call the file operations at the same time.
#include "backend.h"

#include <atomic>

namespace pal {
namespace {

struct fault {
    std::uint32_t error;
    std::uint32_t skip;
    std::uint32_t times;   // 0: without end
    bool armed;
};

constexpr std::size_t op_count = static_cast<std::size_t>(op::count);
std::atomic<std::uint32_t> call_counts[op_count];
fault faults[op_count];
std::atomic<bool> any_fault{false};
std::atomic_flag faults_busy = ATOMIC_FLAG_INIT;
seam_values current_values{};
char16_t last_descriptor[512];

const char* const names[op_count] = {
#define PAL_OP_NAME(name) #name,
    PAL_OPERATIONS(PAL_OP_NAME)
#undef PAL_OP_NAME
};

}  // namespace

const char* op_name(op which) {
    auto i = static_cast<std::size_t>(which);
    return i < op_count ? names[i] : nullptr;
}

void fail_op(op which, std::uint32_t error, std::uint32_t skip, std::uint32_t times) {
    auto i = static_cast<std::size_t>(which);
    if (i >= op_count) return;
    faults[i] = fault{error, skip, times, true};
    any_fault.store(true);
}

std::uint32_t calls(op which) {
    auto i = static_cast<std::size_t>(which);
    return i < op_count ? call_counts[i].load() : 0;
}

void reset_seam() {
    for (std::size_t i = 0; i < op_count; ++i) {
        call_counts[i].store(0);
        faults[i] = fault{};
    }
    any_fault.store(false);
    current_values = seam_values{};
    last_descriptor[0] = 0;
}

const char16_t* requested_descriptor() { return last_descriptor; }

void seam::note_descriptor(const char16_t* descriptor) {
    std::size_t n = 0;
    for (; descriptor[n] != 0 && n + 1 < sizeof last_descriptor / sizeof last_descriptor[0]; ++n)
        last_descriptor[n] = descriptor[n];
    last_descriptor[n] = 0;
}

seam_values& values() { return current_values; }

std::uint32_t seam::enter(op which) {
    auto i = static_cast<std::size_t>(which);
    call_counts[i].fetch_add(1, std::memory_order_relaxed);
    if (!any_fault.load(std::memory_order_relaxed)) return 0;
    while (faults_busy.test_and_set(std::memory_order_acquire)) {
    }
    fault& f = faults[i];
    std::uint32_t error = 0;
    if (f.armed && f.skip > 0) {
        --f.skip;
    } else if (f.armed) {
        if (f.times > 0 && --f.times == 0) f.armed = false;
        error = f.error;
    }
    faults_busy.clear(std::memory_order_release);
    return error;
}

}  // namespace pal

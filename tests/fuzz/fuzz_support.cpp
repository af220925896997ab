/*
 * Splits fuzz input into UTF-16 fields and turns the launcher's process ends into jumps back to
 * the target. The wrappers and the targets share one trap: once armed, puts calls are recorded
 * there, and an exit or abort stores its kind and longjmps to the target's setjmp. Unarmed, each
 * wrapper passes the call on.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>

#include "payload/payload.h"

namespace fuzz {

trap_state trap;

// std::abort is not wrapped, so this ends the process even while the trap is armed.
void violated(const char* what) {
    std::fprintf(stderr, "fuzz property violated: %s\n", what);
    if (!trap.message.empty()) std::fprintf(stderr, "  last launcher message: %s\n", trap.message.c_str());
    std::fflush(stderr);
    std::abort();
}

std::vector<std::u16string> fields(const std::uint8_t* data, std::size_t size) {
    // Starts with one field, so empty input still gives fields[0]; k zero bytes give k + 1 fields.
    std::vector<std::u16string> out(1);
    for (std::size_t i = 0; i < size; ++i) {
        std::uint8_t b = data[i];
        if (b == 0) {
            out.emplace_back();
        } else if (b == 0xFF) {
            // With size 3, 0xFF at index 0 is whole; at index 1 it is cut, and parsing stops.
            if (i + 2 >= size) break;
            auto unit = static_cast<char16_t>(data[i + 1] | (data[i + 2] << 8));
            i += 2;
            // An escaped zero is dropped, so c_str() shows the whole field.
            if (unit != 0) out.back().push_back(unit);
        } else {
            out.back().push_back(static_cast<char16_t>(b));
        }
    }
    return out;
}

}  // namespace fuzz

// The wrapped ends of the launcher (see fuzz_support.h).
extern "C" {

[[noreturn]] void __real__ZN3pal12exit_processEi(int status);
[[noreturn]] void __real__ZN3pal13abort_processEv();
int __real_puts(const char* text);

[[noreturn]] void __wrap__ZN3pal12exit_processEi(int status) {
    if (!fuzz::trap.armed) __real__ZN3pal12exit_processEi(status);
    // Disarmed before the jump, so that the target's own later calls reach the real functions.
    fuzz::trap.armed = false;
    fuzz::trap.how = fuzz::ending::exit;
    fuzz::trap.status = status;
    std::longjmp(fuzz::trap.jump, 1);
}

[[noreturn]] void __wrap__ZN3pal13abort_processEv() {
    if (!fuzz::trap.armed) __real__ZN3pal13abort_processEv();
    fuzz::trap.armed = false;
    fuzz::trap.how = fuzz::ending::abort;
    std::longjmp(fuzz::trap.jump, 1);
}

int __wrap_puts(const char* text) {
    if (!fuzz::trap.armed) return __real_puts(text);
    // Keeps the last line only; the count shows whether there were more.
    fuzz::trap.message = text;
    ++fuzz::trap.lines;
    return 1;
}

}

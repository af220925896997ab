// Shared by the fuzz targets: the process ends of the launcher caught in-process, and the input
// fields.
//
// The launcher ends a run on the spot: fail() prints one message (std::puts) and calls
// pal::exit_process(2), an abnormal end calls pal::abort_process(). These are the only two ways
// out (platform/pal.h). The fuzz programs are linked with
//   -Wl,--wrap=_ZN3pal12exit_processEi -Wl,--wrap=_ZN3pal13abort_processEv -Wl,--wrap=puts
// so every call of the launcher's objects to them lands in the wrappers of fuzz_support.cpp.
// While a target has armed the trap (arm), a wrapper records what happened and longjmps back
// into the target, which then judges the outcome; unarmed, the real functions run. In-process and
// without fork, libFuzzer keeps its coverage feedback and runs thousands of inputs a second.
// The launcher holds no destructors or locks on these paths, so leaving them by longjmp is sound;
// each target releases what the launcher left allocated (close_payload) before the next input.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

enum class ending { none, exit, abort };

struct trap_state {
    std::jmp_buf jump;
    bool armed = false;
    ending how = ending::none;
    int status = 0;
    std::string message;   // the last line the launcher wrote with puts while armed
    int lines = 0;         // how many
};

extern trap_state trap;

// Resets the record and arms the trap. Use as
//     fuzz::arm();
//     if (setjmp(fuzz::trap.jump) == 0) { ...launcher code...; fuzz::disarm(); } else { ...judge... }
// (setjmp as the whole controlling expression, one of the forms the language allows).
inline void arm() {
    trap.how = ending::none;
    trap.status = 0;
    trap.message.clear();
    trap.lines = 0;
    trap.armed = true;
}
inline void disarm() { trap.armed = false; }

// A failed property: prints why and aborts, so that libFuzzer (or the replay program) reports the
// input.
[[noreturn]] void violated(const char* what);
#define FUZZ_CHECK(condition)                                                                \
    do {                                                                                     \
        if (!(condition)) ::fuzz::violated(__FILE__ ":" FUZZ_STR(__LINE__) ": " #condition); \
    } while (0)
#define FUZZ_STR(x) FUZZ_STR2(x)
#define FUZZ_STR2(x) #x

// The text fields of an input: the bytes from `data` on, split at every 0x00 byte. Within a field
// a byte is one UTF-16 unit (so seeds stay readable), except that 0xFF takes the next two bytes
// as one unit, little-endian (any unit, surrogates included; a cut escape is dropped).
std::vector<std::u16string> fields(const std::uint8_t* data, std::size_t size);

}  // namespace fuzz

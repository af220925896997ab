// Console control events on Windows: the launcher's handler behind one trampoline that the
// system calls.
#include "win32.h"

#include <atomic>

namespace pal::os {
namespace {

std::atomic<console_handler> current_handler{nullptr};

BOOL WINAPI console_trampoline(DWORD event) {
    console_handler routine = current_handler.load();
    return routine != nullptr && routine(event) != 0 ? TRUE : FALSE;
}

}  // namespace

bool set_console_ctrl_handler(console_handler routine, bool add) {
    if (routine == nullptr) return SetConsoleCtrlHandler(nullptr, add ? TRUE : FALSE) != FALSE;
    if (!add) {   // the launcher keeps its handler for the life of the process
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    console_handler previous = current_handler.exchange(routine);
    if (previous != nullptr) return true;   // the trampoline is registered already
    if (SetConsoleCtrlHandler(console_trampoline, TRUE)) return true;
    current_handler.store(nullptr);
    return false;
}

// Console events reach every process attached to the console, the child among them, from the
// system itself.
bool pass_console_event(handle, std::uint32_t) { return true; }

}  // namespace pal::os

// Errors on Windows: the thread's last error and the system's message texts.
#include "win32.h"

namespace pal::os {

void set_last_error(std::uint32_t code) { SetLastError(code); }

std::uint32_t get_last_error() { return GetLastError(); }

std::uint32_t format_message(std::uint32_t flags, std::uint32_t code, std::uint32_t language, char** text) {
    return FormatMessageA(flags, nullptr, code, language, reinterpret_cast<LPSTR>(text), 0, nullptr);
}

}  // namespace pal::os

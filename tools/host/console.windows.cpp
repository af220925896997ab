// console.h on Windows: GetEnvironmentVariableW and GetConsoleMode (wmain is in
// entry.windows.cpp).
#include "tools/host/win32.h"

#include "tools/host/console.h"

namespace onefile {

std::optional<std::string> environment_variable(const char* name) {
    const std::wstring wide_name = win32::wide(name);
    std::wstring value(256, L'\0');
    while (true) {
        SetLastError(ERROR_SUCCESS);
        const DWORD n = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        if (n < value.size()) {
            value.resize(n);
            return win32::utf8(value);
        }
        value.resize(n);
    }
}

bool stderr_is_terminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != FALSE;
}

}  // namespace onefile

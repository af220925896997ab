// The system's entry function of the tool's programs on Windows (console.h): wmain, with the
// command line as the C runtime splits it, each argument converted to UTF-8. Standard output and
// error become binary streams (no "\r" before each "\n": the bytes are those of the POSIX tool),
// and a console that shows them reads UTF-8 while the tool runs.
#include "tools/host/win32.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/host/console.h"

namespace {

UINT console_code_page = 0;   // the console's own, given back at the end

void give_back_code_page() {
    if (console_code_page != 0) SetConsoleOutputCP(console_code_page);
}

// Ctrl+C, a closed console, log-off: the code page goes back before the system ends the tool.
BOOL WINAPI on_console_event(DWORD) {
    give_back_code_page();
    return FALSE;
}

bool is_console(DWORD which) {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(which), &mode) != FALSE;
}

// Whether the text is UTF-16 through and through (no lone surrogate), which UTF-8 can hold.
bool valid_utf16(const std::wstring& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const wchar_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
            ++i;
        else if (unit >= 0xD800 && unit <= 0xDFFF)
            return false;
    }
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    if (is_console(STD_OUTPUT_HANDLE) || is_console(STD_ERROR_HANDLE)) {
        console_code_page = GetConsoleOutputCP();
        SetConsoleCtrlHandler(on_console_event, TRUE);
        SetConsoleOutputCP(CP_UTF8);
        std::atexit(give_back_code_page);
    }
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::wstring arg = argv[i];
        if (!valid_utf16(arg)) {
            std::fprintf(stderr, "onefile: argument %d is not valid Unicode (it holds a lone surrogate)\n", i);
            return 2;
        }
        args.push_back(onefile::win32::utf8(arg));
    }
    return onefile::tool_main(args);
}

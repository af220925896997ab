// A Windows program for the progress window's test under a virtual X server
// (progress-window-test.sh):
//   window_helper run PROGRAM [ARGS...]   starts PROGRAM, waits for it and prints "status=N" with
//                                         all 32 bits of its exit code (Wine's own status keeps 8)
//   window_helper close TITLE             posts WM_CLOSE to the top-level window of that title, as
//                                         its close button does; prints "closed", or ends with
//                                         status 1 when there is no such window
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

// One argument of a command line, quoted where it needs it (no argument here ends in '\').
std::wstring quoted(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
    std::wstring out = L"\"";
    for (wchar_t c : argument) {
        if (c == L'"') out += L'\\';
        out += c;
    }
    return out + L"\"";
}

int run(int argc, wchar_t** argv) {
    std::wstring line;
    for (int i = 2; i < argc; ++i) line += (i > 2 ? L" " : L"") + quoted(argv[i]);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(argv[2], line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
        std::printf("window_helper: cannot start the program (%lu)\n", GetLastError());
        return 2;
    }
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    std::printf("status=%lu\n", code);
    return 0;
}

int close(const wchar_t* title) {
    HWND window = FindWindowW(nullptr, title);
    if (window == nullptr) {
        std::printf("window_helper: no window\n");
        return 1;
    }
    if (!PostMessageW(window, WM_CLOSE, 0, 0)) return 1;
    std::printf("closed\n");
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc >= 3 && std::wstring(argv[1]) == L"run") return run(argc, argv);
    if (argc == 3 && std::wstring(argv[1]) == L"close") return close(argv[2]);
    std::printf("usage: window_helper run PROGRAM [ARGS...] | close TITLE\n");
    return 2;
}

// programs.h on Windows: GetModuleFileNameW, a search of PATH for NAME.exe, and CreateProcessW
// with the log file as standard output and error.
#include "tools/host/win32.h"

#include <algorithm>
#include <cwctype>

#include "tools/host/console.h"
#include "tools/host/files.h"
#include "tools/host/programs.h"
#include "tools/onefile.h"

namespace fs = std::filesystem;

namespace onefile {

const char* const osslsigncode_source = "a Windows build of osslsigncode";

fs::path own_executable() {
    std::wstring path(MAX_PATH, L'\0');
    while (true) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0)
            throw error("cannot find the tool's own location (" + system_text(last_system_error()) + "); give --sdk DIR");
        if (n < path.size()) {
            path.resize(n);
            return win32::short_form(path);
        }
        path.resize(path.size() * 2);
    }
}

std::string program_file_name(std::string_view name) {
    std::string file(name);
    std::string lower = file;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!lower.ends_with(".exe")) file += ".exe";
    return file;
}

namespace {

// A Windows program: a file that starts with "MZ". Wine would start a Linux program as well (a
// file of drive Z:), but not wait for it or hand on its status.
bool windows_program(const fs::path& path) {
    input_file in(path);
    bool regular = false;
    std::uint64_t size = 0;
    char magic[2] = {};
    return in.is_open() && in.status(regular, size) && regular && in.read(magic, 2) == 2 && magic[0] == 'M' &&
           magic[1] == 'Z';
}

// One argument as the C runtime's start-up (and CommandLineToArgvW) reads it back.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

}  // namespace

std::optional<fs::path> find_program(const std::string& name) {
    const std::string file = program_file_name(name);
    if (name.find_first_of("/\\:") != std::string::npos) {
        const fs::path given = utf8_path(file);
        if (windows_program(given)) return given;
        return std::nullopt;
    }
    const std::string dirs = environment_variable("PATH").value_or("");
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(';', start), dirs.size());
        std::string dir = dirs.substr(start, end - start);
        start = end + 1;
        if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
        if (dir.empty()) continue;   // no current folder: only what PATH names
        const fs::path candidate = utf8_path(dir) / utf8_path(file);
        if (windows_program(candidate)) return candidate;
    }
    return std::nullopt;
}

int run_logged(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd,
               const fs::path& log) {
    std::wstring line;
    append_quoted(line, program.native());
    for (const std::string& arg : args) {
        line += L' ';
        append_quoted(line, win32::wide(arg));
    }
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    const win32::handle_closer input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                 &inheritable, OPEN_EXISTING, 0, nullptr));
    const win32::handle_closer output(CreateFileW(win32::long_path(fs::absolute(log)).c_str(), GENERIC_WRITE,
                                                  FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, CREATE_ALWAYS,
                                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (input.get() == INVALID_HANDLE_VALUE || output.get() == INVALID_HANDLE_VALUE)
        throw error("cannot run " + quoted(program) + ": " + system_text(last_system_error()));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input.get();
    startup.hStdOutput = output.get();
    startup.hStdError = output.get();
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.native().c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                        cwd.native().c_str(), &startup, &process))
        throw error("cannot run " + quoted(program) + ": " + system_text(last_system_error()));
    CloseHandle(process.hThread);
    const win32::handle_closer running(process.hProcess);
    DWORD status = 0;
    if (WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0 || !GetExitCodeProcess(process.hProcess, &status))
        throw error("cannot wait for " + quoted(program));
    return static_cast<int>(status);
}

}  // namespace onefile

// The helpers that the Windows side of the host layer shares (win32.h).
#include "tools/host/win32.h"

namespace fs = std::filesystem;

namespace onefile {

namespace win32 {

std::wstring wide(std::string_view text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string utf8(std::wstring_view text) {
    if (text.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                      nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring long_path(const fs::path& path) {
    const std::wstring& given = path.native();
    if (given.starts_with(L"\\\\?\\") || given.starts_with(L"\\\\.\\")) return given;
    std::wstring full;
    if (path.has_root_name() && path.has_root_directory()) {
        // Absolute already (C:\..., \\server\share\...): "." and ".." go and "/" becomes "\"
        // here, whatever its length.
        full = path.lexically_normal().make_preferred().native();
        if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
        return L"\\\\?\\" + full;
    }
    full.resize(MAX_PATH);
    while (true) {
        const DWORD n = GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (n == 0) return given;   // the call that uses it says what is wrong
        if (n < full.size()) {
            full.resize(n);
            break;
        }
        full.resize(n);
    }
    if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

fs::path short_form(std::wstring_view path) {
    if (path.starts_with(L"\\\\?\\UNC\\")) return fs::path(L"\\\\" + std::wstring(path.substr(8)));
    if (path.starts_with(L"\\\\?\\")) return fs::path(std::wstring(path.substr(4)));
    return fs::path(std::wstring(path));
}

bool attributes_of(HANDLE handle, DWORD& attributes, DWORD& tag) {
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info)) return false;
    attributes = info.FileAttributes;
    tag = info.ReparseTag;
    return true;
}

}  // namespace win32

}  // namespace onefile

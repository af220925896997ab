// The trusted-path walk on Windows: every folder from the root of the path's volume (a drive or
// a share) down, opened as itself (a link or junction not followed) and judged on its owner and
// access entries by the rule of platform/trust.h. Where a link or junction was on the way, the
// folder's final path is walked as well.
#include "win32.h"

#include <aclapi.h>
#include <sddl.h>

#include <cstring>
#include <cwchar>

#include "platform/text.h"
#include "platform/trust.h"

namespace pal::os {
namespace {

constexpr std::size_t long_capacity = 32768;
constexpr std::size_t entry_limit = 64;   // entries judged per folder; more is no folder of ours

// The user's SID as text, once.
const char16_t* user_sid() {
    static char16_t text[256];
    if (text[0] == 0 && !current_user_sid(text, 256)) text[0] = 0;
    return text;
}

// A SID as text into `out` (capacity units); false when it cannot be converted.
bool sid_text(PSID sid, char16_t* out, std::size_t capacity) {
    wchar_t* text = nullptr;
    if (sid == nullptr || !ConvertSidToStringSidW(sid, &text)) return false;
    std::size_t n = wcslen(text);
    bool fits = n + 1 <= capacity;
    if (fits) std::memcpy(out, text, (n + 1) * sizeof(wchar_t));
    LocalFree(text);
    return fits;
}

enum class verdict { trusted, untrusted, unreachable };

// Judges the folder at `path` (\\?\ form), opened as itself; *reparse tells whether it is a link
// or junction.
verdict judge(const wchar_t* path, bool* reparse) {
    HANDLE h = CreateFileW(path, READ_CONTROL | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return verdict::unreachable;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        CloseHandle(h);
        SetLastError(ERROR_DIRECTORY);
        return verdict::unreachable;
    }
    *reparse = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD result = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                   nullptr, &dacl, nullptr, &sd);
    CloseHandle(h);
    if (result != ERROR_SUCCESS) {
        SetLastError(result);
        return verdict::untrusted;   // a folder whose entries cannot be read cannot be vouched for
    }
    static char16_t owner_text[256];
    static char16_t sids[entry_limit][256];
    trust::access_entry entries[entry_limit];
    std::size_t count = 0;
    bool readable = sid_text(owner, owner_text, 256);
    for (DWORD i = 0; readable && dacl != nullptr && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace) || count == entry_limit) {
            readable = false;
            break;
        }
        auto* header = static_cast<ACE_HEADER*>(ace);
        trust::access_entry& e = entries[count];
        e.type = header->AceType;
        e.flags = header->AceFlags;
        e.mask = 0;
        e.sid = sids[count];
        sids[count][0] = 0;
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
            auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
            e.mask = allowed->Mask;
            if (!sid_text(&allowed->SidStart, sids[count], 256)) readable = false;
        } else if (header->AceType != ACCESS_DENIED_ACE_TYPE) {
            // An allowing entry of another form (callback, object) is not judged: not vouched for.
            if (header->AceType == ACCESS_ALLOWED_CALLBACK_ACE_TYPE ||
                header->AceType == ACCESS_ALLOWED_OBJECT_ACE_TYPE)
                readable = false;
        }
        ++count;
    }
    bool others = !readable || trust::others_can_change(owner_text, dacl != nullptr, entries, count, user_sid(), *reparse);
    LocalFree(sd);
    return others ? verdict::untrusted : verdict::trusted;
}

// The \\?\ form of an absolute path into `out`; the length of its root (up to and with the
// backslash after the drive, or after the share), 0 when the path has no such root.
std::size_t long_form_with_root(const char16_t* path, wchar_t* out) {
    std::size_t n = text_length(path), k = 0, root = 0;
    auto put = [&](const wchar_t* text) {
        for (; *text; ++text) out[k++] = *text;
    };
    if (n + 9 >= long_capacity) return 0;
    const char16_t* p = path;
    if (n >= 4 && p[0] == u'\\' && p[1] == u'\\' && (p[2] == u'?' || p[2] == u'.') && p[3] == u'\\') p += 4;
    if (p[0] == u'\\' && p[1] == u'\\') {   // \\server\share\...
        put(L"\\\\?\\UNC\\");
        p += 2;
        int separators = 0;
        for (; *p != 0; ++p) {
            out[k++] = *p == u'/' ? L'\\' : static_cast<wchar_t>(*p);
            if (out[k - 1] == L'\\' && ++separators == 2) break;
        }
        if (separators < 1) return 0;
        if (*p == 0) out[k++] = L'\\';
        else ++p;
        root = k;
    } else if (((p[0] >= u'A' && p[0] <= u'Z') || (p[0] >= u'a' && p[0] <= u'z')) && p[1] == u':' &&
               (p[2] == u'\\' || p[2] == u'/')) {
        put(L"\\\\?\\");
        out[k++] = static_cast<wchar_t>(p[0]);
        out[k++] = L':';
        out[k++] = L'\\';
        p += 3;
        root = k;
    } else {
        return 0;
    }
    for (; *p != 0; ++p) out[k++] = *p == u'/' ? L'\\' : static_cast<wchar_t>(*p);
    while (k > root && out[k - 1] == L'\\') --k;
    out[k] = 0;
    return root;
}

// The path in the caller's form: without the \\?\ (or \\?\UNC\ as \\) before it.
void give_path(const wchar_t* long_path, char16_t* out, std::uint32_t capacity) {
    static char16_t text[long_capacity];
    const wchar_t* p = long_path;
    std::size_t k = 0;
    if (std::wcsncmp(p, L"\\\\?\\UNC\\", 8) == 0) {
        text[k++] = u'\\';
        text[k++] = u'\\';
        p += 8;
    } else if (std::wcsncmp(p, L"\\\\?\\", 4) == 0) {
        p += 4;
    }
    for (; *p != 0 && k + 1 < long_capacity; ++p) text[k++] = static_cast<char16_t>(*p);
    text[k] = 0;
    text_copy(out, capacity, text);
}

// Walks one path; *followed is set when a link or junction was on the way.
bool walk(const char16_t* path, char16_t* untrusted, std::uint32_t capacity, bool* followed) {
    static wchar_t full[long_capacity];
    std::size_t root = long_form_with_root(path, full);
    if (root == 0) {
        text_copy(untrusted, capacity, path);
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    std::size_t end = std::wcslen(full);
    for (std::size_t at = root;; ++at) {
        // Each prefix ending at a separator (the root with its backslash), and the whole path.
        bool boundary = at == root || at == end || full[at] == L'\\';
        if (!boundary) continue;
        wchar_t saved = full[at];
        if (at != root) full[at] = 0;
        wchar_t keep_root = 0;
        if (at == root) {
            keep_root = full[root];
            full[root] = 0;
        }
        bool reparse = false;
        verdict v = judge(full, &reparse);
        DWORD error = GetLastError();
        if (v != verdict::trusted) give_path(full, untrusted, capacity);
        if (at == root) full[root] = keep_root;
        else full[at] = saved;
        if (v == verdict::unreachable) {
            SetLastError(error == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : error);
            return false;
        }
        if (v == verdict::untrusted) {
            SetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
        if (reparse) *followed = true;
        if (at == end) return true;
    }
}

}  // namespace

bool check_trusted_path(const char16_t* path, char16_t* untrusted, std::uint32_t capacity) {
    bool followed = false;
    if (!walk(path, untrusted, capacity, &followed)) return false;
    if (!followed) return true;
    // A link or junction on the way: where it leads is walked too.
    static wchar_t full[long_capacity];
    if (long_form_with_root(path, full) == 0) return false;
    HANDLE h = CreateFileW(full, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        text_copy(untrusted, capacity, path);
        return false;
    }
    static wchar_t final_path[long_capacity];
    DWORD n = GetFinalPathNameByHandleW(h, final_path, long_capacity, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    CloseHandle(h);
    if (n == 0 || n >= long_capacity) {
        text_copy(untrusted, capacity, path);
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    static char16_t resolved[long_capacity];
    give_path(final_path, resolved, long_capacity);
    bool again = false;
    if (!walk(resolved, untrusted, capacity, &again)) return false;
    if (again) {   // a link in the final path: not a path that stays what it names
        text_copy(untrusted, capacity, resolved);
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    return true;
}

}  // namespace pal::os

// What the cache of unpacked trees needs on Windows: reading, renaming without replacing,
// sizes, directory searches, directories with a protected descriptor and their owner.
#include "win32.h"

#include <aclapi.h>
#include <sddl.h>

#include <cstring>


namespace pal::os {
namespace {

void give_find_data(const WIN32_FIND_DATAW& found, find_data* data) {
    data->attributes = found.dwFileAttributes;
    std::memcpy(data->name, found.cFileName, sizeof data->name);
    data->name[max_path - 1] = 0;
}

// The SID of the token's user, in a buffer of the caller's.
bool token_user(unsigned char* buffer, DWORD size, PSID* sid) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    DWORD needed = 0;
    BOOL ok = GetTokenInformation(token, TokenUser, buffer, size, &needed);
    CloseHandle(token);
    if (!ok) return false;
    *sid = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
    return true;
}

bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type) != FALSE; }

}  // namespace

bool read_file(handle file, void* data, std::uint32_t size, std::uint32_t* read) {
    DWORD done = 0;
    BOOL ok = ReadFile(file, data, size, &done, nullptr);
    if (read != nullptr) *read = done;
    return ok != FALSE;
}

bool move_file(const char16_t* from, const char16_t* to) { return MoveFileExW(w(from), w(to), 0) != FALSE; }

bool get_file_attributes_ex(const char16_t* path, std::uint32_t* attributes, std::uint64_t* size) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(w(path), GetFileExInfoStandard, &data)) return false;
    if (attributes != nullptr) *attributes = data.dwFileAttributes;
    if (size != nullptr) *size = (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    return true;
}

handle find_first_file(const char16_t* pattern, find_data* data) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(w(pattern), &found);
    if (search != INVALID_HANDLE_VALUE) give_find_data(found, data);
    return search;
}

bool find_next_file(handle search, find_data* data) {
    WIN32_FIND_DATAW found;
    if (!FindNextFileW(search, &found)) return false;
    give_find_data(found, data);
    return true;
}

bool find_close(handle search) { return FindClose(search) != FALSE; }

bool create_directory_secured(const char16_t* path, const char16_t* descriptor) {
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(w(descriptor), SDDL_REVISION_1, &sd, nullptr))
        return false;
    attributes.lpSecurityDescriptor = sd;
    BOOL ok = CreateDirectoryW(w(path), &attributes);
    DWORD error = GetLastError();
    LocalFree(sd);
    SetLastError(error);
    return ok != FALSE;
}

bool directory_is_private(const char16_t* path, bool elevated) {
    DWORD attributes = GetFileAttributesW(w(path));
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD result = GetNamedSecurityInfoW(w(path), SE_FILE_OBJECT,
                                         OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                         &owner, nullptr, &dacl, nullptr, &sd);
    if (result != ERROR_SUCCESS) {
        SetLastError(result);
        return false;
    }
    bool ok = owner != nullptr;
    if (ok && elevated) {
        ok = is_well_known(owner, WinBuiltinAdministratorsSid) || is_well_known(owner, WinLocalSystemSid);
    } else if (ok) {
        unsigned char buffer[256];
        PSID user = nullptr;
        ok = token_user(buffer, sizeof buffer, &user) &&
             (EqualSid(owner, user) || is_well_known(owner, WinBuiltinAdministratorsSid));
    }
    if (ok && elevated) {
        // No entry may let anyone but the administrators and the system write.
        for (DWORD i = 0; ok && dacl != nullptr && i < dacl->AceCount; ++i) {
            void* ace = nullptr;
            if (!GetAce(dacl, i, &ace)) break;
            auto* header = static_cast<ACE_HEADER*>(ace);
            if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
            auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
            PSID who = &allowed->SidStart;
            constexpr DWORD writes = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                     FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD | DELETE |
                                     WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
            if ((allowed->Mask & writes) != 0 && !is_well_known(who, WinBuiltinAdministratorsSid) &&
                !is_well_known(who, WinLocalSystemSid))
                ok = false;
        }
        if (dacl == nullptr) ok = false;   // no list at all lets everyone in
    }
    LocalFree(sd);
    if (!ok) SetLastError(ERROR_ACCESS_DENIED);
    return ok;
}

}  // namespace pal::os

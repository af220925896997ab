// What the cache of unpacked trees needs on Windows: reading, renaming without replacing,
// sizes, private directories that may exist already, their owner and label.
#include "win32.h"

#include <aclapi.h>
#include <sddl.h>

#include <cstring>


namespace pal::os {
namespace {

// The SID of the token's user, in a buffer of the caller's.
bool token_user(unsigned char* buffer, DWORD size, PSID* sid) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    DWORD needed = 0;
    // The SID lies inside the buffer too, so *sid is valid only as long as the caller keeps the
    // buffer.
    BOOL ok = GetTokenInformation(token, TokenUser, buffer, size, &needed);
    CloseHandle(token);
    if (!ok) return false;
    *sid = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
    return true;
}

bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type) != FALSE; }

}  // namespace

// At the end of a file the read succeeds with a count of 0, so success alone does not mean that
// data arrived.
bool read_file(handle file, void* data, std::uint32_t size, std::uint32_t* read) {
    DWORD done = 0;
    BOOL ok = ReadFile(file, data, size, &done, nullptr);
    if (read != nullptr) *read = done;
    return ok != FALSE;
}

// Without flags the move fails when the target exists, and a file is not copied to another volume
// instead.
bool move_file(const char16_t* from, const char16_t* to) { return MoveFileExW(w(from), w(to), 0) != FALSE; }

bool get_file_attributes_ex(const char16_t* path, std::uint32_t* attributes, std::uint64_t* size) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(w(path), GetFileExInfoStandard, &data)) return false;
    if (attributes != nullptr) *attributes = data.dwFileAttributes;
    // The high half is widened before the shift, which would not fit 32 bits: high 1 and low 5
    // give 4294967301.
    if (size != nullptr) *size = (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    return true;
}

bool create_private_directory(const char16_t* path, const char16_t* descriptor) {
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(w(descriptor), SDDL_REVISION_1, &sd, nullptr))
        return false;
    attributes.lpSecurityDescriptor = sd;
    BOOL ok = CreateDirectoryW(w(path), &attributes);
    // Kept across LocalFree, which may change the last error, so the caller can tell a directory
    // that exists already from other failures.
    DWORD error = GetLastError();
    LocalFree(sd);
    SetLastError(error);
    return ok != FALSE;
}

bool directory_is_private(const char16_t* path, bool elevated) {
    DWORD attributes = GetFileAttributesW(w(path));
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    // The attributes are those of a link itself, not of its target, so a junction is refused here
    // although it counts as a directory.
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    PSID owner = nullptr;
    PACL label = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    // The label is requested and tested only for an elevated caller; otherwise the owner alone
    // decides.
    SECURITY_INFORMATION asked = OWNER_SECURITY_INFORMATION | (elevated ? LABEL_SECURITY_INFORMATION : 0);
    DWORD result = GetNamedSecurityInfoW(w(path), SE_FILE_OBJECT, asked, &owner, nullptr, nullptr,
                                         elevated ? &label : nullptr, &sd);
    // This call returns its error instead of setting the last error, so it is passed on by hand.
    if (result != ERROR_SUCCESS) {
        SetLastError(result);
        return false;
    }
    unsigned char buffer[256];
    PSID user = nullptr;
    // The token is opened only when the owner is neither Administrators nor LocalSystem. The owner
    // must then be the current user; a failure to read the token counts as a mismatch.
    bool ok = owner != nullptr &&
              (is_well_known(owner, WinBuiltinAdministratorsSid) || is_well_known(owner, WinLocalSystemSid) ||
               (token_user(buffer, sizeof buffer, &user) && EqualSid(owner, user)));
    if (ok && elevated) {
        // The label keeps the user's processes that are not elevated (medium integrity) from
        // writing, renaming or deleting, whatever the access entries grant.
        bool labelled = false;
        // A directory without an explicit label gives a null list or no label entry, so it stays
        // unlabelled and is refused.
        for (DWORD i = 0; label != nullptr && i < label->AceCount; ++i) {
            void* ace = nullptr;
            if (!GetAce(label, i, &ace)) break;
            if (static_cast<ACE_HEADER*>(ace)->AceType != SYSTEM_MANDATORY_LABEL_ACE_TYPE) continue;
            auto* mandatory = static_cast<SYSTEM_MANDATORY_LABEL_ACE*>(ace);
            PSID level = &mandatory->SidStart;
            // The last part of a label's SID is its integrity level: S-1-16-12288 gives 12288, the
            // high level, which passes; medium, 8192, does not.
            DWORD rid = *GetSidSubAuthority(level, *GetSidSubAuthorityCount(level) - 1);
            labelled = rid >= SECURITY_MANDATORY_HIGH_RID && (mandatory->Mask & SYSTEM_MANDATORY_LABEL_NO_WRITE_UP) != 0;
        }
        ok = labelled;
    }
    // The owner and the label point into this descriptor, so it is freed only after both tests;
    // the error is set after that, so that freeing cannot disturb it.
    LocalFree(sd);
    if (!ok) SetLastError(ERROR_ACCESS_DENIED);
    return ok;
}

}  // namespace pal::os

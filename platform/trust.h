// Who may change a folder on Windows, decided from its owner and access entries: the rule that
// the trusted-path walk (windows/trust.cpp) applies to every folder from a drive's root down to
// an unpack directory. Portable, so that it is tested on every system with descriptors written
// by hand; the Windows side feeds it what GetSecurityInfo reports, each SID as text.
//
// Trusted are the user, SYSTEM, the Administrators, TrustedInstaller and OWNER RIGHTS (the owner,
// who must be trusted anyway). A folder passes when a trusted principal owns it and no access
// entry lets anyone else delete or rename it, remove what is in it, or change its owner or its
// entries: adding files or folders to it is harmless (a folder someone else puts in the way of
// the walk is theirs and fails the walk there). A reparse point (a link or junction) also must
// not let others rewrite where it points.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pal::trust {

constexpr std::uint8_t access_allowed = 0;       // ACCESS_ALLOWED_ACE_TYPE
constexpr std::uint8_t inherit_only = 0x08;      // INHERIT_ONLY_ACE: applies only to what is below

// One entry of a folder's access list.
struct access_entry {
    std::uint8_t type;          // access_allowed, or another type (denials count for nothing here)
    std::uint8_t flags;
    std::uint32_t mask;
    const char16_t* sid;        // "S-1-..."
};

// Whether `sid` is one of the trusted principals for the user `user` (both as text).
bool sid_is_trusted(const char16_t* sid, const char16_t* user);

// Whether anyone but the trusted principals can change the folder: its owner is another, it has
// no access list at all (everybody may do anything), or an entry that applies to the folder
// itself grants another principal one of the rights that change it.
bool others_can_change(const char16_t* owner, bool has_access_list, const access_entry* entries,
                       std::size_t count, const char16_t* user, bool reparse_point);

}  // namespace pal::trust

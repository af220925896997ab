#include "trust.h"

#include "text.h"

namespace pal::trust {
namespace {

constexpr std::uint32_t delete_right = 0x00010000;
constexpr std::uint32_t write_dac = 0x00040000;
constexpr std::uint32_t write_owner = 0x00080000;
constexpr std::uint32_t generic_all = 0x10000000;
constexpr std::uint32_t generic_write = 0x40000000;
constexpr std::uint32_t maximum_allowed = 0x02000000;
constexpr std::uint32_t file_delete_child = 0x00000040;
constexpr std::uint32_t file_write_data = 0x00000002;
constexpr std::uint32_t file_write_ea = 0x00000010;
constexpr std::uint32_t file_write_attributes = 0x00000100;

// Rights over a folder that let their holder take it, or what is in it, away or change who may:
// rename or delete it, delete entries in it, rewrite its access list or owner.
constexpr std::uint32_t changing_rights =
    delete_right | write_dac | write_owner | generic_all | maximum_allowed | file_delete_child;
// A reparse point's target is its data: writing that redirects everything below it.
constexpr std::uint32_t redirecting_rights = generic_write | file_write_data | file_write_ea | file_write_attributes;

constexpr const char16_t* trusted_sids[] = {
    u"S-1-5-18",       // SYSTEM
    u"S-1-5-32-544",   // the Administrators
    u"S-1-3-4",        // OWNER RIGHTS: the owner, checked on its own
    u"S-1-5-80-956008885-3418522649-1831038044-1850970400-2271478464",   // TrustedInstaller
};

}  // namespace

bool sid_is_trusted(const char16_t* sid, const char16_t* user) {
    if (sid == nullptr) return false;
    if (user != nullptr && text_equal(sid, user)) return true;
    for (const char16_t* trusted : trusted_sids)
        if (text_equal(sid, trusted)) return true;
    return false;
}

bool others_can_change(const char16_t* owner, bool has_access_list, const access_entry* entries,
                       std::size_t count, const char16_t* user, bool reparse_point) {
    if (!sid_is_trusted(owner, user) || !has_access_list) return true;
    const std::uint32_t forbidden = changing_rights | (reparse_point ? redirecting_rights : 0);
    for (std::size_t i = 0; i < count; ++i) {
        const access_entry& e = entries[i];
        if (e.type != access_allowed || (e.flags & inherit_only) != 0) continue;
        if ((e.mask & forbidden) != 0 && !sid_is_trusted(e.sid, user)) return true;
    }
    return false;
}

}  // namespace pal::trust

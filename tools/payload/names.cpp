#include "tools/payload/names.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "tools/onefile.h"

namespace onefile {

namespace {

// One code point as one UTF-16 unit or a surrogate pair.
void put_code_point(std::u16string& out, char32_t c) {
    if (c >= 0x10000) {
        c -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(c));
    }
}

}  // namespace

std::optional<std::u16string> utf8_to_utf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        }
        std::size_t length;
        char32_t cp;
        char32_t min;
        if ((b0 & 0xE0) == 0xC0) {
            length = 2, cp = b0 & 0x1F, min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            length = 3, cp = b0 & 0x0F, min = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            length = 4, cp = b0 & 0x07, min = 0x10000;
        } else {
            return std::nullopt;
        }
        if (text.size() - i < length) return std::nullopt;
        for (std::size_t k = 1; k < length; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        put_code_point(out, cp);
        i += length;
    }
    return out;
}

std::string utf16_to_utf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

namespace {

char16_t ascii_upper(char16_t c) { return c >= u'a' && c <= u'z' ? c - (u'a' - u'A') : c; }

}  // namespace

bool is_reserved_device_name(std::u16string_view component) {
    // Windows maps these names to devices in every folder, with or without an extension.
    auto base = component.substr(0, component.find(u'.'));
    while (!base.empty() && base.back() == u' ') base.remove_suffix(1);
    std::u16string upper;
    for (char16_t c : base) upper.push_back(ascii_upper(c));
    static constexpr std::array<std::u16string_view, 6> plain = {u"CON", u"PRN", u"AUX", u"NUL",
                                                                   u"CONIN$", u"CONOUT$"};
    for (auto name : plain)
        if (upper == name) return true;
    if (upper.size() == 4 && (upper.starts_with(u"COM") || upper.starts_with(u"LPT"))) {
        const char16_t digit = upper[3];
        // The superscript digits ¹ ² ³ count as port numbers too.
        return (digit >= u'1' && digit <= u'9') || digit == 0xB9 || digit == 0xB2 ||
               digit == 0xB3;
    }
    return false;
}

name_rules rules_for_target(const std::string& target) {
    if (target == "windows") return name_rules::windows;
    if (target == "native") return name_rules::native;
    throw error("--target must be windows or native, not '" + target + "'");
}

std::string component_problem(std::u16string_view component, name_rules rules) {
    const bool windows = rules == name_rules::windows;
    if (component.empty()) return "has an empty path component";
    if (component == u"." || component == u"..") return "has a '.' or '..' component";
    for (std::size_t i = 0; i < component.size(); ++i) {
        const char16_t c = component[i];
        if (c == 0 || (windows && (c < 0x20 || c == 0x7F))) return "contains a control character";
        switch (c) {
            case u'\\':
            case u'/':
            case u':':   // a drive or a stream on Windows; the launcher refuses it on every target
                return std::string("contains '") + static_cast<char>(c) +
                       "', which cannot be part of a file name in the payload";
            case u'<':
            case u'>':
            case u'"':
            case u'|':
            case u'?':
            case u'*':
                if (!windows) break;
                return std::string("contains '") + static_cast<char>(c) +
                       "', which Windows does not allow in a file name";
            default:
                break;
        }
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 < component.size() && component[i + 1] >= 0xDC00 &&
                component[i + 1] <= 0xDFFF) {
                ++i;
                continue;
            }
            return "is not valid Unicode (a lone surrogate)";
        }
        if (c >= 0xDC00 && c <= 0xDFFF) return "is not valid Unicode (a lone surrogate)";
    }
    if (!windows) {
        constexpr std::size_t name_max = 255;   // bytes of one name on Linux file systems
        if (const auto bytes = utf16_to_utf8(component).size(); bytes > name_max)
            return "is " + std::to_string(bytes) + " bytes long, more than Linux holds in a file name (" +
                   std::to_string(name_max) + ")";
        return {};
    }
    if (component.back() == u'.' || component.back() == u' ')
        return "ends with a dot or a space, which Windows drops from file names";
    if (is_reserved_device_name(component)) return "is a reserved device name on Windows";
    constexpr std::size_t ntfs_name_max = 255;   // UTF-16 units of one name on NTFS
    if (component.size() > ntfs_name_max)
        return "is " + std::to_string(component.size()) +
               " UTF-16 units long, more than Windows holds in a file name (" + std::to_string(ntfs_name_max) + ")";
    return {};
}

std::string name_problem(std::u16string_view name, name_rules rules) {
    if (name.size() > record_name_limit)
        return "is " + std::to_string(name.size()) + " UTF-16 units long, more than " +
               std::to_string(record_name_limit);
    std::size_t start = 0;
    while (true) {
        const auto end = name.find(u'\\', start);
        const auto component = name.substr(start, end == name.npos ? name.npos : end - start);
        if (auto problem = component_problem(component, rules); !problem.empty()) return problem;
        if (end == name.npos) return {};
        start = end + 1;
    }
}

namespace {

char32_t fold(char32_t c) {
    const case_fold* end = case_folds + case_fold_count;
    const case_fold* it = std::lower_bound(case_folds, end, c, [](const case_fold& f, char32_t v) { return f.from < v; });
    return it != end && it->from == c ? it->to : c;
}

}  // namespace

std::u16string fold_case(std::u16string_view name) {
    std::u16string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        char32_t c = name[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (name[i + 1] - 0xDC00);
            ++i;
        }
        put_code_point(out, fold(c));
    }
    return out;
}

std::optional<record_names::clash> record_names::add(std::u16string_view name) {
    const bool windows = rules_ == name_rules::windows;
    const std::size_t record = names_.size();
    names_.emplace_back(name);
    const std::u16string& whole = names_.back();
    const std::u16string folded = windows ? fold_case(whole) : whole;
    // The first `units` of a record's name, quoted for a message.
    auto text = [&](std::size_t index, std::size_t units) {
        return "'" + utf16_to_utf8(std::u16string_view(names_[index]).substr(0, units)) + "'";
    };

    // Each folder of the name from the top, then the name itself as a file. Simple case folding
    // maps a unit to a unit and a surrogate pair to a pair, so the folded name's separators
    // stand where the name's do.
    for (std::size_t from = 0;;) {
        const std::size_t end = whole.find(u'\\', from);
        const bool file = end == std::u16string::npos;
        const std::size_t units = file ? whole.size() : end;
        auto [it, fresh] = seen_.try_emplace(folded.substr(0, units), entry{record, units, file});
        if (!fresh) {
            const entry& earlier = it->second;
            const std::string earlier_name = text(earlier.record, std::u16string::npos);
            const std::string this_name = text(record, std::u16string::npos);
            if (earlier.file != file) {
                // One of the two is a file where the other needs a folder of that name.
                const std::string file_part = earlier.file ? text(earlier.record, earlier.units) : text(record, units);
                const std::string folder_part = earlier.file ? text(record, units) : text(earlier.record, earlier.units);
                const std::string folder_of = earlier.file ? this_name : earlier_name;
                return clash{earlier.record + 1, "the file " + file_part + " and the folder " + folder_part + " of " +
                                                     folder_of + " would have the same name" +
                                                     (windows ? " on Windows" : "")};
            }
            if (std::u16string_view(names_[earlier.record]).substr(0, earlier.units) !=
                std::u16string_view(whole).substr(0, units)) {
                if (file)
                    return clash{earlier.record + 1, earlier_name + " and " + this_name +
                                                         " differ only in letter case; Windows would unpack them to one file"};
                return clash{earlier.record + 1, "the folders " + text(earlier.record, earlier.units) + " of " +
                                                     earlier_name + " and " + text(record, units) + " of " + this_name +
                                                     " differ only in letter case; Windows would make them one folder"};
            }
        }
        if (file) return std::nullopt;
        from = end + 1;
    }
}

}  // namespace onefile

#include "tools/product/unpack_template.h"

#include <vector>

#include "templates/placeholders.h"
#include "tools/onefile.h"

namespace onefile {
namespace {

// The placeholders whose text differs from start to start.
constexpr std::string_view per_run_names[] = {"PID", "RANDOM", "TIME_US", "TIME"};
// The placeholders that insert a folder (or the launcher's own path) from the start of a path.
constexpr std::string_view folder_names[] = {"TEMP", "HOME", "CACHE_DIR", "PROGRAM_DIR", "PROGRAM", "PROGRAM_BASE"};

bool is_separator(char16_t c) { return c == u'\\' || c == u'/'; }

template <std::size_t n>
bool one_of(std::string_view name, const std::string_view (&names)[n]) {
    for (std::string_view candidate : names)
        if (name == candidate) return true;
    return false;
}

std::string upper(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) {
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
        out += c < 0x80 ? static_cast<char>(c) : '?';   // known names are ASCII; others stay unknown
    }
    return out;
}

// A piece of the template: literal text, or a placeholder with its name in upper case.
struct piece {
    std::u16string text;   // as written, braces included for a placeholder
    std::string name;      // empty for literal text
};

// A value placeholder's text and the option that gave it, or null for another placeholder.
struct value_source {
    const char* option;
    const std::u16string* text;
};

value_source value_of(const std::string& name, const template_values& values) {
    if (name == "COMPANY") return {"--company", &values.company};
    if (name == "PRODUCT") return {"--product", &values.product};
    if (name == "VERSION" || name == "FILE_VERSION" || name == "PRODUCT_VERSION") return {"--version", &values.version};
    return {nullptr, nullptr};
}

std::string quoted_text(std::u16string_view text) { return "'" + utf16_to_utf8(text) + "'"; }

// Splits the template into its pieces, refusing what the launcher's expander cannot read.
// {UNPACK_DIR} names the directory that the template makes: only a program's argument uses it.
std::vector<piece> pieces_of(std::u16string_view text, bool cached, bool argument, const std::string& shown) {
    std::vector<piece> pieces;
    std::size_t literal_from = 0;
    std::size_t open = std::u16string_view::npos;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'{') {
            if (open != std::u16string_view::npos)
                throw error(shown + " opens a placeholder inside another ('{' at " + std::to_string(i + 1) + ")");
            if (i > literal_from) pieces.push_back({std::u16string(text.substr(literal_from, i - literal_from)), {}});
            open = i;
        } else if (text[i] == u'}') {
            if (open == std::u16string_view::npos)
                throw error(shown + " has a '}' without '{' (at " + std::to_string(i + 1) + ")");
            const std::u16string_view written = text.substr(open + 1, i - open - 1);
            const std::string name = upper(written);
            const std::string named = "{" + utf16_to_utf8(written) + "}";
            bool known = false;
            for (const char* candidate : placeholder_names) known = known || name == candidate;
            if (!known) throw error(shown + " uses the unknown placeholder " + named);
            if (!argument && name == unpack_dir_placeholder)
                throw error(shown + " uses " + named + ", the unpack directory that it makes itself; that placeholder "
                            "belongs in the program's arguments (--exec-arg)");
            if (cached && one_of(name, per_run_names))
                throw error(shown + " uses " + named + ", which differs from start to start; a cached "
                            "launcher keeps one tree, so its template may not use it");
            pieces.push_back({std::u16string(text.substr(open, i - open + 1)), name});
            open = std::u16string_view::npos;
            literal_from = i + 1;
        }
    }
    if (open != std::u16string_view::npos)
        throw error(shown + " has a '{' that is not closed (at " + std::to_string(open + 1) + ")");
    if (literal_from < text.size()) pieces.push_back({std::u16string(text.substr(literal_from)), {}});
    return pieces;
}

// The components of the path, each as its pieces (literal text cut at the separators).
std::vector<std::vector<piece>> components_of(const std::vector<piece>& pieces) {
    std::vector<std::vector<piece>> components(1);
    for (const piece& p : pieces) {
        if (!p.name.empty()) {
            components.back().push_back(p);
            continue;
        }
        std::size_t from = 0;
        for (std::size_t i = 0; i <= p.text.size(); ++i) {
            if (i < p.text.size() && !is_separator(p.text[i])) continue;
            if (i > from) components.back().push_back({p.text.substr(from, i - from), {}});
            if (i < p.text.size()) components.emplace_back();
            from = i + 1;
        }
    }
    return components;
}

std::u16string source_of(const std::vector<piece>& component) {
    std::u16string out;
    for (const piece& p : component) out += p.text;
    return out;
}

// What keeps a folder name made with the texts from naming one folder of its own, or nothing.
std::string folder_name_problem(std::u16string_view name, name_rules rules) {
    if (name.empty()) return "an empty name leaves the folder out";
    if (name == u".") return "'.' names the folder it stands in";
    if (name == u"..") return "'..' names the folder above";
    if (rules != name_rules::windows) return {};
    if (is_reserved_device_name(name)) return "Windows takes " + quoted_text(name) + " for a device";
    if (name.back() == u'.' || name.back() == u' ')
        return "Windows drops the dot or blank at the end of a folder name";
    return {};
}

void check_values(const std::vector<std::vector<piece>>& components, name_rules rules,
                  const template_values& values) {
    // No text may bring a separator or a control character, wherever it stands.
    for (const auto& component : components)
        for (const piece& p : component) {
            const value_source value = value_of(p.name, values);
            if (value.option == nullptr) continue;
            const std::string prefix = std::string(value.option) + " " + quoted_text(*value.text) +
                                       " cannot be one folder name in the unpack directory: ";
            for (char16_t c : *value.text) {
                if (is_separator(c))
                    throw error(prefix + "it contains '" + static_cast<char>(c) + "'");
                if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) throw error(prefix + "it contains a control character");
            }
        }
    // A component made of texts and literal text only is known now, whole.
    for (const auto& component : components) {
        std::u16string name;
        std::string options;
        std::size_t texts = 0;
        bool known = true;
        for (const piece& p : component) {
            if (p.name.empty()) {
                name += p.text;
                continue;
            }
            const value_source value = value_of(p.name, values);
            if (value.option == nullptr) {
                known = false;
                break;
            }
            name += *value.text;
            const std::string given = std::string(value.option) + " " + quoted_text(*value.text);
            if (options.find(given) == std::string::npos) options += (options.empty() ? "" : " and ") + given;
            ++texts;
        }
        if (!known || texts == 0) continue;
        const std::string problem = folder_name_problem(name, rules);
        if (problem.empty()) continue;
        if (component.size() == 1)
            throw error(options + " cannot be one folder name in the unpack directory: " + problem);
        throw error(options + " cannot be part of the folder name " + quoted_text(source_of(component)) +
                    " in the unpack directory: it would be " + quoted_text(name) + "; " + problem);
    }
}

}  // namespace

void check_unpack_template(std::u16string_view text, bool cached, name_rules rules,
                           const template_values& values) {
    const std::string shown = "the unpack template " + quoted_text(text.size() > 80 ? std::u16string(text.substr(0, 60)) + u"..."
                                                                                    : std::u16string(text));
    if (text.empty()) throw error(shown + " is empty");
    const std::vector<piece> pieces = pieces_of(text, cached, false, shown);

    // The literal text is copied as it is; what the placeholders insert is checked at each start.
    std::size_t literal = 0;
    for (const piece& p : pieces)
        if (p.name.empty()) literal += p.text.size();
    const std::size_t room = launcher_path_capacity - 1 - (cached ? cached_suffix_units : per_run_suffix_units);
    if (literal > room)
        throw error(shown + " holds " + std::to_string(literal) + " UTF-16 units of its own text; the launcher's " +
                    "paths leave room for " + std::to_string(room) + " (" + std::to_string(launcher_path_capacity) +
                    " with the terminator and the names the launcher adds)");

    const std::vector<std::vector<piece>> components = components_of(pieces);
    const bool unc = text.size() >= 2 && is_separator(text[0]) && is_separator(text[1]);
    const bool drive = text.size() >= 3 && ((text[0] | 0x20) >= u'a' && (text[0] | 0x20) <= u'z') &&
                       text[1] == u':' && is_separator(text[2]);
    const std::string starts =
        " must begin with {TEMP}, {HOME}, {CACHE_DIR}, {PROGRAM_DIR}, {PROGRAM}, {PROGRAM_BASE}, a root ('\\'), "
        "a UNC name ('\\\\server\\share')" + std::string(rules == name_rules::windows ? " or a drive ('C:\\')" : "");
    if (unc) {
        // "", "", server, share: both named.
        if (components.size() < 4 || components[2].empty() || components[3].empty())
            throw error(shown + " does not name a server and a share after '\\\\'");
    } else if (drive) {
        if (rules != name_rules::windows)
            throw error(shown + " begins with a drive, which natively is no root: the launcher would take it "
                        "relative to its working directory; it" + starts);
    } else if (!is_separator(text[0]) && !one_of(pieces.front().name, folder_names)) {
        throw error(shown + " is relative: it" + starts);
    }

    for (const auto& component : components) {
        const std::u16string source = source_of(component);
        if (component.size() == 1 && component[0].name.empty() && (source == u"." || source == u".."))
            throw error(shown + " has a '" + utf16_to_utf8(source) + "' component; it must name the unpack "
                        "directory without '.' and '..'");
    }
    check_values(components, rules, values);
}

void check_argument_template(std::u16string_view text) {
    pieces_of(text, false, true, "the program's argument " + quoted_text(text));
    for (char16_t c : text)
        if (c == 0x1F)   // what ends an argument in the launcher's configuration
            throw error("the program's argument " + quoted_text(text) + " holds the control character U+001F");
}

}  // namespace onefile

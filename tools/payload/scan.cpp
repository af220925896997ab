#include "tools/payload/scan.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "tools/host/files.h"
#include "tools/host/folders.h"
#include "tools/payload/names.h"
#include "tools/onefile.h"

namespace fs = std::filesystem;

namespace onefile {

namespace {

class scanner {
public:
    scanner(const fs::path& root, bool follow_links, name_rules rules)
        : root_(root), follow_(follow_links), rules_(rules) {}

    folder_scan run() {
        folder_entry top;
        int code = 0;
        if (!follow(root_, top, code))
            throw error("cannot read the application folder " + quoted(root_) + ": " + system_text(code));
        if (top.type != entry_type::folder)
            throw error("the application folder " + quoted(root_) + " is not a folder");
        walk(root_, u"", top.id);
        return std::move(result_);
    }

private:
    // Walks one folder; returns whether any file lies below it.
    bool walk(const fs::path& dir, const std::u16string& prefix, const file_identity& dir_id) {
        ancestors_.push_back(dir_id);
        bool any_file = false;
        std::vector<fs::path> empty_here;
        for (folder_entry& child : list_folder(dir)) {
            if (!child.name)
                throw error(quoted(child.path) + ": the name is not valid " + host_name_encoding);
            if (auto problem = component_problem(*child.name, rules_); !problem.empty())
                throw error(quoted(child.path) + ": the name " + problem);
            std::u16string name = prefix.empty() ? *child.name : prefix + u"\\" + *child.name;
            if (name.size() > record_name_limit)
                throw error(quoted(child.path) + ": the name in the payload would be " +
                            std::to_string(name.size()) + " UTF-16 units long, more than " +
                            std::to_string(record_name_limit));

            if (child.type == entry_type::link) {
                if (!follow_)
                    throw error(quoted(child.path) +
                                " is a symbolic link (use --follow-links to pack what it points to)");
                int code = 0;
                if (!follow(child.path, child, code))
                    throw error(quoted(child.path) + " is a symbolic link that cannot be followed: " +
                                system_text(code));
            }
            if (child.type == entry_type::folder) {
                for (const file_identity& above : ancestors_)
                    if (above == child.id)
                        throw error(quoted(child.path) + " leads back to a folder that contains it");
                const auto mark = result_.empty_folders.size();
                if (walk(child.path, name, child.id)) {
                    any_file = true;
                } else {
                    // Only the topmost folder of an empty subtree is worth naming.
                    result_.empty_folders.resize(mark);
                    empty_here.push_back(child.path);
                }
            } else if (child.type == entry_type::file) {
                result_.files.push_back({child.path, std::move(name), child.size, child.executable});
                any_file = true;
            } else {
                throw error(quoted(child.path) + " is not a regular file or folder");
            }
        }
        result_.empty_folders.insert(result_.empty_folders.end(), empty_here.begin(),
                                     empty_here.end());
        ancestors_.pop_back();
        return any_file;
    }

    fs::path root_;
    bool follow_;
    name_rules rules_;
    folder_scan result_;
    std::vector<file_identity> ancestors_;
};

}  // namespace

folder_scan scan_folder(const fs::path& root, bool follow_links, name_rules rules) {
    return scanner(root, follow_links, rules).run();
}

void check_name_clashes(const std::vector<source_file>& files, name_rules rules) {
    record_names names(rules);
    for (const auto& file : files)
        if (auto clash = names.add(file.name)) throw error(clash->problem);
}

std::u16string entry_name(const std::string& entry, name_rules rules, std::string_view role) {
    std::string normal = entry;
    std::replace(normal.begin(), normal.end(), '\\', '/');
    while (normal.size() > 2 && normal.starts_with("./")) normal.erase(0, 2);
    const auto wide = utf8_to_utf16(normal);
    const std::string shown = "the " + std::string(role) + " '" + entry + "' ";
    if (!wide) throw error(shown + "is not valid UTF-8");
    std::u16string name;
    std::size_t start = 0;
    while (true) {
        const auto end = wide->find(u'/', start);
        const auto component = std::u16string_view(*wide).substr(start, end == wide->npos ? wide->npos : end - start);
        if (auto problem = component_problem(component, rules); !problem.empty())
            throw error(shown + problem);
        if (!name.empty()) name += u'\\';
        name += component;
        if (end == wide->npos) break;
        start = end + 1;
    }
    return name;
}

}  // namespace onefile

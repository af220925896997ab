#include "tools/payload/scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include "tools/host/files.h"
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
        struct stat st{};
        if (::stat(root_.c_str(), &st) != 0) {
            const int code = errno;
            throw error("cannot read the application folder " + quoted(root_) + ": " +
                        system_text(code));
        }
        if (!S_ISDIR(st.st_mode))
            throw error("the application folder " + quoted(root_) + " is not a folder");
        walk(root_, u"", st);
        return std::move(result_);
    }

private:
    // Walks one folder; returns whether any file lies below it.
    bool walk(const fs::path& dir, const std::u16string& prefix, const struct stat& dir_stat) {
        ancestors_.emplace_back(dir_stat.st_dev, dir_stat.st_ino);
        std::vector<fs::path> children;
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            children.push_back(it->path());
        if (ec) throw error("cannot read the folder " + quoted(dir) + ": " + ec.message());
        // Readdir order differs between file systems; sorting keeps the walk and its first error
        // the same everywhere (records are sorted by their UTF-16 names later).
        std::sort(children.begin(), children.end());

        bool any_file = false;
        std::vector<fs::path> empty_here;
        for (const auto& child : children) {
            const std::string raw = child.filename().string();
            const auto component = utf8_to_utf16(raw);
            if (!component) throw error(quoted(child) + ": the name is not valid UTF-8");
            if (auto problem = component_problem(*component, rules_); !problem.empty())
                throw error(quoted(child) + ": the name " + problem);
            std::u16string name = prefix.empty() ? *component : prefix + u"\\" + *component;
            if (name.size() > record_name_limit)
                throw error(quoted(child) + ": the name in the payload would be " +
                            std::to_string(name.size()) + " UTF-16 units long, more than " +
                            std::to_string(record_name_limit));

            struct stat st{};
            if (::lstat(child.c_str(), &st) != 0) {
                const int code = errno;
                throw error("cannot read " + quoted(child) + ": " + system_text(code));
            }
            if (S_ISLNK(st.st_mode)) {
                if (!follow_)
                    throw error(quoted(child) +
                                " is a symbolic link (use --follow-links to pack what it points to)");
                if (::stat(child.c_str(), &st) != 0) {
                    const int code = errno;
                    throw error(quoted(child) + " is a symbolic link that cannot be followed: " +
                                system_text(code));
                }
            }
            if (S_ISDIR(st.st_mode)) {
                for (const auto& [dev, ino] : ancestors_)
                    if (dev == st.st_dev && ino == st.st_ino)
                        throw error(quoted(child) + " leads back to a folder that contains it");
                const auto mark = result_.empty_folders.size();
                if (walk(child, name, st)) {
                    any_file = true;
                } else {
                    // Only the topmost folder of an empty subtree is worth naming.
                    result_.empty_folders.resize(mark);
                    empty_here.push_back(child);
                }
            } else if (S_ISREG(st.st_mode)) {
                result_.files.push_back({child, std::move(name), static_cast<std::uint64_t>(st.st_size),
                                         (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0});
                any_file = true;
            } else {
                throw error(quoted(child) + " is not a regular file or folder");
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
    std::vector<std::pair<dev_t, ino_t>> ancestors_;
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

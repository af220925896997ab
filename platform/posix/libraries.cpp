// Libraries on the POSIX side: dlopen and dlsym behind the Windows loading calls, and the
// kernel32 stand-in that answers the final-path lookup.
#include "posix.h"

#include <dlfcn.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pal::os {
namespace {

char kernel32_pseudo_module;

}  // namespace

// The text of the last failed dlopen, for format_message(error_mod_not_found).
char module_error_text[1024];

// The path of an open file, read from its /proc/self/fd link.
std::uint32_t get_final_path_name(handle file, char16_t* buffer, std::uint32_t size, std::uint32_t) {
    int fd = pal_unix_handle_fd(file);
    if (fd < 0) {
        set_error(error_invalid_handle);
        return 0;
    }
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char* target = read_link(link);
    if (!target) return 0;
    std::uint32_t n = give_path(target, buffer, size);
    std::free(target);
    return n;
}

bool set_dll_directory(const char16_t* path) {
    (void)path;
    return true;   // libraries are found by absolute path and their own run paths here
}

void* add_dll_directory(const char16_t* path) {
    static char cookie;
    if (!path || !*path) {
        set_error(error_invalid_parameter);
        return nullptr;
    }
    return &cookie;
}

module load_library_ex(const char16_t* path, std::uint32_t flags) {
    (void)flags;
    char* name = path ? to_utf8(path, true) : nullptr;
    if (!name) {
        if (!path) set_error(error_invalid_parameter);
        return nullptr;
    }
    if (name[0] == 0) {
        // dlopen("") would hand back the program itself; Windows loads nothing for an empty name.
        std::free(name);
        set_error(error_mod_not_found);
        return nullptr;
    }
    // Below the checked unpack directory the library is reached through its descriptor, so
    // that a directory renamed into its place after the check is never read.
    char* through = anchored_path(name);
    void* loaded = dlopen(through ? through : name, RTLD_NOW | RTLD_LOCAL);
    std::free(through);
    if (!loaded) {
        const char* why = dlerror();
        std::snprintf(module_error_text, sizeof module_error_text, "%s", why ? why : "");
        struct stat st;
        set_error(stat(name, &st) != 0 && errno == ENOENT ? error_file_not_found : error_mod_not_found);
    }
    std::free(name);
    return loaded;
}

void* get_proc_address(module from, const char* name, bool* final_path) {
    if (!name) {
        set_error(error_invalid_parameter);
        return nullptr;
    }
    void* found = nullptr;
    if (from == &kernel32_pseudo_module) {
        if (std::strcmp(name, "GetFinalPathNameByHandleW") == 0) {
            final_path_function function = get_final_path_name;
            found = reinterpret_cast<void*>(function);
            *final_path = true;
        }
    } else {
        found = dlsym(from ? from : RTLD_DEFAULT, name);
    }
    if (!found) set_error(error_proc_not_found);
    return found;
}

module get_module_handle_a(const char* name) {
    if (!name) return dlopen(nullptr, RTLD_NOW);
    if (strcasecmp(name, "kernel32.dll") == 0 || strcasecmp(name, "kernel32") == 0) return &kernel32_pseudo_module;
    module loaded = dlopen(name, RTLD_NOW | RTLD_NOLOAD);
    if (!loaded) set_error(error_mod_not_found);
    return loaded;
}

}  // namespace pal::os

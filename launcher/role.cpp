// The role test: a launcher is the child of a run when its environment names a live process of
// the same executable file; everything else makes it the parent of a new run.
#include "launcher.h"

#include <initializer_list>

#include "env.h"
#include "../platform/exe_path.h"
#include "../platform/pal.h"
#include "../templates/templates.h"

namespace {

bool is_space(char16_t unit) { return unit == u' ' || (unit >= u'\t' && unit <= u'\r'); }

// The conversion of a wide string to a signed 32-bit long, base 10: blanks, one sign, digits,
// nothing after them, no range error.
bool parse_process_id(const char16_t* text, std::int32_t* value) {
    const char16_t* p = text;
    while (is_space(*p)) ++p;
    bool negative = false;
    if (*p == u'+' || *p == u'-') negative = (*p++ == u'-');
    const char16_t* digits = p;
    std::int64_t number = 0;
    for (; *p >= u'0' && *p <= u'9'; ++p) {
        number = number * 10 + (*p - u'0');
        if (number > 2147483648LL) return false;   // out of range, whatever follows
    }
    if (p == digits || *p != 0) return false;
    if (negative) number = -number;
    if (number > 2147483647LL || number < -2147483648LL) return false;
    *value = static_cast<std::int32_t>(number);
    return true;
}

// The image of `process` in resolved form, compared with the own resolved path.
bool runs_same_executable(pal::handle process) {
    static char16_t image[parent_image_capacity];
    static char16_t long_image[exe_path_capacity];
    char16_t* path = image;
    std::size_t capacity = parent_image_capacity;
    std::uint32_t n = pal::get_module_file_name_ex(process, image, parent_image_capacity);
    if (n == 0) return false;
    if (n >= parent_image_capacity - 1) {
        // The image path may have been cut short. A cut path could never match, and the parent's
        // own child would then start a run of its own; read it again with room for any path the
        // launcher can have (its own path holds at most 4096 units).
        n = pal::get_module_file_name_ex(process, long_image, exe_path_capacity);
        if (n == 0) return false;
        path = long_image;
        capacity = exe_path_capacity;
    }
    resolve_final_path(path, capacity, true);
    shorten_directory_part(path, capacity);
    return text_equal(path, get_exe_path(true));
}

}  // namespace

role role_test() {
    const char16_t* value = get_env(env_parent);
    if (value == nullptr) return role::parent;
    std::int32_t id = 0;
    if (!parse_process_id(value, &id)) return role::parent;
    // A wrapper that names the process itself: no parent runs, so this one is.
    if (static_cast<std::uint32_t>(id) == pal::get_current_process_id()) return role::parent;
    // Run tokens of another form name no run's directory.
    for (const char* variable : {env_start, env_time_us, env_random}) {
        const char16_t* token = get_env(variable);
        if (token != nullptr && !run_token_well_formed(variable, token)) return role::parent;
    }
    pal::handle process = pal::open_process(pal::process_query_information | pal::process_vm_read, false,
                                            static_cast<std::uint32_t>(id));
    if (process == nullptr) return role::parent;
    bool same = runs_same_executable(process);
    pal::close_handle(process);
    return same ? role::child : role::parent;
}

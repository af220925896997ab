// The role test: a launcher is the child of a run when its environment names a live process of
// the same executable file; everything else makes it the parent of a new run.
#include "launcher.h"

#include <initializer_list>

#include "env.h"
#include "../platform/errors.h"
#include "../platform/exe_path.h"
#include "../platform/pal.h"
#include "../templates/templates.h"

namespace {

// The image of `process` in resolved form into `path`; false, the last error telling why, when
// it cannot be read.
bool read_image(pal::handle process, const char16_t** path) {
    static char16_t image[parent_image_capacity];
    static char16_t long_image[exe_path_capacity];
    char16_t* buffer = image;
    std::size_t capacity = parent_image_capacity;
    std::uint32_t n = pal::get_module_file_name_ex(process, image, parent_image_capacity);
    if (n == 0) return false;
    if (n >= parent_image_capacity - 1) {
        // The image path may have been cut short. A cut path could never match, and the parent's
        // own child would then start a run of its own; read it again with room for any path the
        // launcher can have (its own path holds at most 4096 units).
        n = pal::get_module_file_name_ex(process, long_image, exe_path_capacity);
        if (n == 0) return false;
        buffer = long_image;
        capacity = exe_path_capacity;
    }
    resolve_final_path(buffer, capacity, true);
    shorten_directory_part(buffer, capacity);
    *path = buffer;
    return true;
}

// The process `id` lives but its image cannot be read (a sandbox, a security product, a tracer,
// a protected process). When it is the process that started this one, this launcher is most
// likely its child: a new run here would unpack again and start a child that does the same,
// without end. So the launcher ends, with the system's reason. Any other process (one that the
// application's launchers named, a stale id) cannot have started this run, and a new one begins.
role unidentified_process(std::uint32_t id, std::uint32_t error) {
    std::uint32_t parent = 0;
    if (pal::get_parent_process_id(&parent) && parent != id) return role::parent;
    // The id of a parent that has ended may have been given again, to a process younger than this.
    std::uint64_t named = 0, own = 0;
    if (pal::get_process_start_time(id, &named) &&
        pal::get_process_start_time(pal::get_current_process_id(), &own) && named > own)
        return role::parent;
    fail_with_code(msg_parent_unknown, error);
}

}  // namespace

role role_test() {
    const char16_t* value = get_env(env_parent);
    if (value == nullptr) return role::parent;
    // Read by the rule that {PID} uses: digits only, no sign or blank, a 32-bit number.
    std::uint64_t number = 0;
    if (!run_number(env_parent, value, &number)) return role::parent;
    const auto id = static_cast<std::uint32_t>(number);
    // A wrapper that names the process itself: no parent runs, so this one is.
    if (id == pal::get_current_process_id()) return role::parent;
    // Run tokens of another form name no run's directory.
    for (const char* variable : {env_start, env_time_us, env_random}) {
        const char16_t* token = get_env(variable);
        if (token != nullptr && !run_token_well_formed(variable, token)) return role::parent;
    }
    pal::handle process = pal::open_process(pal::process_query_information | pal::process_vm_read, false, id);
    if (process == nullptr) {
        std::uint32_t error = pal::get_last_error();
        // No such process (the system's answer for an id nobody has): the run has ended.
        if (error == pal::error_invalid_parameter) return role::parent;
        return unidentified_process(id, error);
    }
    const char16_t* image = nullptr;
    bool readable = read_image(process, &image);
    std::uint32_t error = pal::get_last_error();
    bool same = readable && text_equal(image, get_exe_path(true));
    pal::close_handle(process);
    if (!readable) return unidentified_process(id, error);
    return same ? role::child : role::parent;
}

// The run sequence: the fixed order of steps of every launcher process, parent or child.
#include <cstdio>

#include "../child/child.h"
#include "../payload/payload.h"
#include "../platform/platform.h"
#include "../resources/build_config.h"
#include "../templates/templates.h"
#include "env.h"
#include "launcher.h"
#include "state.h"

namespace {

// The most writer threads that "auto" takes.
constexpr std::uint32_t auto_unpack_threads = 8;

}  // namespace

// Step 4: the parent forgets the run tokens of any earlier run and publishes its own id.
void publish_parent_environment() {
    unset_env(env_start);
    unset_env(env_time_us);
    unset_env(env_random);
    char narrow[128];
    format_signed(narrow, sizeof narrow, static_cast<std::int32_t>(pal::get_current_process_id()));   // as "%ld"
    char16_t wide[128];
    widen_ascii(wide, 128, narrow);
    set_env(env_parent, wide);
}

int run_launcher(int argc, char16_t** argv) {
    // 1. The command line as the runtime split it.
    launcher_argc = argc;
    launcher_argv = argv;

    // 2. The current directory leaves the library search path.
    pal::set_dll_directory(u"");

    // 3. The role, settled once.
    const role which = role_test();

    // 4. A new run: fresh run tokens, the parent's id published.
    if (which == role::parent) publish_parent_environment();

    // The writer threads that the build asked for (0: one per processor, at most 8).
    if (which == role::parent && onefile_unpack_threads != 1) {
        std::uint32_t n = onefile_unpack_threads > 0 ? static_cast<std::uint32_t>(onefile_unpack_threads)
                                                     : pal::processor_count();
        if (onefile_unpack_threads <= 0 && n > auto_unpack_threads) n = auto_unpack_threads;
        unpack_threads = static_cast<int>(n);
        if (unpack_threads > 1) init_writers_sync();
    }

    // 5-7. The unpack directory, the same text in every process of the run, made absolute.
    bool expanded = expand_template(unpack_directory, onefile_unpack_template, path_capacity);
    make_full_path(unpack_directory, path_capacity);
    if (!expanded) fail_expansion(onefile_unpack_template);

    // A new run: a command line that cannot reach the child ends it before anything is written;
    // what ended runs left behind goes. This run's own directory and its token come in step 10.
    if (which == role::parent) {
        if (onefile_exec) build_program_command_line();
        else build_child_command_line();
        remove_dead_runs();
    }

    // 8. From here on a console event deletes what this run unpacked.
    if (which == role::parent && !pal::set_console_ctrl_handler(console_ctrl_handler, true))
        fail(msg_signal_handler);

    // 9-10. Child: the entry library's path, from the configuration when it names the entry
    // (no decoder then), else from the payload's first record; then the application.
    if (which == role::child) {
        if (onefile_entry_name != nullptr) {
            name_entry_dll(onefile_entry_name);
        } else {
            open_payload();
            unpack_payload(which);
        }
        // A start that joins a run of a program: the program again, from the run's tree.
        if (onefile_exec) {
            check_unpack_folder_trusted();
            if (!pal::check_private_directory(unpack_directory)) fail_with_path(msg_not_private, unpack_directory);
            return static_cast<int>(launch_program(false));
        }
        return invoke_entry_dll(launcher_argc, launcher_argv);
    }

    // 9. The payload header, the output window and the decoder.
    open_payload();

    // 10. Every record on disk.
    if (unpack_threads > 1)
        unpack_payload_parallel(unpack_threads);
    else
        unpack_payload(which);

    // 11. The child runs the application (or, with --exec, the program); its exit code is the run's.
    return static_cast<int>(onefile_exec ? launch_program(true) : launch_child());
}

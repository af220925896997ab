// The run sequence of a cached launcher. Its tree stays below the unpack template's expansion,
// so there is nothing to delete after the run and no second process: the launcher loads the
// entry library itself and returns what run_code returns. A warm start finds the tree complete
// and writes nothing; a cold start (no tree, or a damaged one) commits a new tree first.
#include "../cache/cache.h"
#include "../child/child.h"
#include "../payload/payload.h"
#include "../platform/platform.h"
#include "../resources/build_config.h"
#include "../templates/templates.h"
#include "env.h"
#include "launcher.h"
#include "state.h"

namespace {

// The cold start, also the repair: a new tree committed from the payload.
void commit_new_tree(bool replace) {
    open_payload();
    commit_cache_tree(replace);
}

}  // namespace

int run_cached_launcher(int argc, char16_t** argv) {
    launcher_argc = argc;
    launcher_argv = argv;
    pal::set_dll_directory(u"");

    // The application sees what a per-run child sees: the run's process id and start time, the
    // launcher's folder and the name it was started by. A launcher that the application starts
    // again finds its parent's run and keeps it.
    if (role_test() == role::parent) {
        publish_parent_environment();
        time_token();
    }

    bool expanded = expand_template(cache_base, onefile_unpack_template, path_capacity);
    make_full_path(cache_base, path_capacity);
    if (!expanded) fail_expansion(onefile_unpack_template);
    name_cache_tree();
    publish_application_environment();

    // Warm: a private base, a complete (and, with --cache-verify, checked) tree, a loadable entry.
    check_cache_base();
    bool usable = cache_tree_usable(cache_tree);
    if (usable) {
        use_cache_tree(cache_tree);
        // A program (--exec) starts from the tree as the launcher's child; nothing is unpacked.
        if (onefile_exec) return static_cast<int>(launch_program(false));
        if (pal::module entry = load_entry_dll(); entry != nullptr)
            return call_entry_dll(entry, launcher_argc, launcher_argv);
    }

    // Cold, or a repair: a tree that was complete but whose entry does not load is replaced too.
    commit_new_tree(usable);
    if (onefile_exec) return static_cast<int>(launch_program(false));
    pal::module entry = load_entry_dll();
    if (entry == nullptr) fail_with_code(msg_load_dll, pal::get_last_error());
    return call_entry_dll(entry, launcher_argc, launcher_argv);
}

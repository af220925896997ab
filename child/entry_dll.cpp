// The child instance hands control to the application: load the entry library from the unpack
// directory and call its run_code.
#include "../launcher/env.h"
#include "../launcher/state.h"
#include "../platform/errors.h"
#include "child.h"

namespace {

// The entry library's path as the application expects paths on this system.
char16_t application_entry_path[path_capacity];

}  // namespace

pal::module load_entry_dll() {
    // Nothing is loaded from a directory that another user could have put in its place or can
    // write into, or from below a folder that another user could rename or replace.
    check_unpack_folder_trusted();
    if (!pal::check_private_directory(unpack_directory)) fail_with_path(msg_not_private, unpack_directory);
    pal::application_path(application_entry_path, path_capacity, entry_dll_path);
    // Dependencies come from the entry library's own directory, the unpack directory and the
    // system directory only; never from the launcher's directory, the current one or PATH.
    pal::add_dll_directory(unpack_directory);
    pal::module entry = pal::load_library_ex(
        entry_dll_path, pal::load_library_search_dll_load_dir | pal::load_library_search_user_dirs |
                            pal::load_library_search_system32);
    return entry;
}

int call_entry_dll(pal::module entry, int argc, char16_t** argv) {
    void* address = pal::get_proc_address(entry, "run_code");
    if (address == nullptr) fail(msg_entry_point);
    auto run_code = reinterpret_cast<run_code_function>(address);
    return run_code(argc, argv, application_entry_path);
}

int invoke_entry_dll(int argc, char16_t** argv) {
    pal::module entry = load_entry_dll();
    if (entry == nullptr) fail_with_code(msg_load_dll, pal::get_last_error());
    return call_entry_dll(entry, argc, argv);
}

// The operations of pal.h that the test seam knows, listed once. Each X(name) entry gives
// pal::op::name and its name text "name" (see pal_test.h).
//
// PAL_SYSTEM_OPERATIONS are those a backend implements with the signature of pal.h (backend.h);
// the last ones differ: create_unpack_directory is made of the backend's parts below (backend.h);
// GetFinalPathNameByHandleW is reached through get_proc_address, whose
// backend also says when it found that one.
#pragma once

#define PAL_SYSTEM_OPERATIONS(X)                                                                   \
    X(get_current_process_id) X(get_command_line) X(command_line_to_argv) X(get_module_file_name)  \
    X(get_std_handle) X(create_process) X(wait_for_single_object) X(get_exit_code_process)         \
    X(terminate_process) X(close_handle) X(open_process) X(get_module_file_name_ex)                \
    X(get_process_start_time) X(get_parent_process_id) X(create_process_group) X(add_to_process_group)   \
    X(process_group_active) X(end_process_group)                                                   \
    X(get_environment_variable) X(set_environment_variable) X(create_file) X(write_file) X(set_file_executable)           \
    X(create_directory) X(delete_file) X(check_private_directory) X(get_file_attributes)           \
    X(get_full_path_name) X(get_short_path_name) X(get_temp_path) X(sh_get_folder_path)            \
    X(set_dll_directory)                                                                           \
    X(add_dll_directory) X(load_library_ex) X(get_module_handle_a) X(set_console_ctrl_handler)     \
    X(pass_console_event) X(get_exit_signal)                                                       \
    X(get_system_time_as_file_time) X(query_performance_counter) X(sleep) X(format_message)        \
    X(heap_alloc) X(heap_alloc_large) X(release_pages) X(remove_tree) X(create_run_token) X(claim_run_token)       \
    X(delete_run_token) X(find_first_file) X(find_next_file) X(find_close) X(read_file)          \
    X(move_file) X(get_file_attributes_ex) X(directory_is_private) X(check_trusted_path)                 \
    X(get_directory_identity) X(tree_in_use) X(add_to_run_token) X(map_attached_data)            \
    X(tick_count) X(open_progress_window) X(update_progress_window) X(close_progress_window)

#define PAL_OPERATIONS(X) PAL_SYSTEM_OPERATIONS(X) X(get_final_path_name) X(get_proc_address) \
    X(create_unpack_directory) X(create_private_directory)

// The operations of pal.h, each written once: the test seam's fault check, the test value that
// replaces the system's answer where one is set, then the backend (posix/ or windows/).
#include <cstring>

#include "backend.h"
#include "text.h"

namespace pal {
namespace {

// Counts the call of `which`; when the seam injects an error, sets it as the last error and
// returns true, and the caller returns its failure value.
bool injected(op which) {
    // The seam counts a call here, so an operation must come through this once per call, before it
    // looks at test values or the backend.
    std::uint32_t error = seam::enter(which);
    if (error == 0) return false;
    // With this, get_last_error reports the injected code just as it would after a real failure.
    os::set_last_error(error);
    return true;
}

// The injected error of sh_get_folder_path as an HRESULT.
std::int32_t hresult_of(std::uint32_t error) {
    // A plain error code gets the Win32 facility: 5 becomes 0x80070005. A larger value such as
    // 0x80004005 is taken as an HRESULT already and passes unchanged.
    return static_cast<std::int32_t>(error <= 0xFFFF ? 0x80070000u | error : error);
}

// GetFinalPathNameByHandleW as get_proc_address hands it out: counted and injectable.
std::uint32_t final_path_name(handle file, char16_t* buffer, std::uint32_t size, std::uint32_t flags) {
    // Zero makes resolve_final_path keep the path it had and go on to the prefix rules.
    if (injected(op::get_final_path_name)) return 0;
    return os::get_final_path_name(file, buffer, size, flags);
}

}  // namespace

std::int32_t give_folder(const char16_t* folder, char16_t* buffer) {
    std::size_t n = text_length(folder);
    // The longest folder that fits has max_path - 1 units, as the terminator needs one. On failure
    // the buffer is not touched.
    if (n == 0 || n >= max_path) return static_cast<std::int32_t>(0x80004005);   // E_FAIL
    for (std::size_t i = 0; i < n; ++i) buffer[i] = folder[i] == u'/' ? u'\\' : folder[i];
    buffer[n] = 0;
    return s_ok;
}

// ---- process identity and start -----------------------------------------------------------------

std::uint32_t get_current_process_id() {
    if (injected(op::get_current_process_id)) return 0;
    // A separate flag says whether a test value is set, so 0 can be one too. An injected error is
    // checked earlier and wins over it.
    if (values().has_process_id) return values().process_id;
    return os::get_current_process_id();
}

const char16_t* get_command_line() {
    if (injected(op::get_command_line)) return nullptr;
    return os::get_command_line();
}

char16_t** command_line_to_argv(const char16_t* command_line, int* count) {
    if (injected(op::command_line_to_argv)) return nullptr;
    return os::command_line_to_argv(command_line, count);
}

std::uint32_t get_module_file_name(char16_t* buffer, std::uint32_t size) {
    if (injected(op::get_module_file_name)) return 0;
    const char16_t* forced = values().module_file_name;
    if (forced == nullptr) return os::get_module_file_name(buffer, size);
    // As Windows answers: cut short to size - 1 units and terminated, with size returned.
    auto n = static_cast<std::uint32_t>(text_length(forced));
    if (size == 0) return 0;
    std::uint32_t copied = n < size ? n : size - 1;
    std::memcpy(buffer, forced, copied * sizeof(char16_t));
    buffer[copied] = 0;
    return n < size ? n : size;
}

handle get_std_handle(std::int32_t which) {
    // The failure value follows the Windows function: invalid_handle() here and for create_file,
    // but null for open_process.
    if (injected(op::get_std_handle)) return invalid_handle();
    return os::get_std_handle(which);
}

bool create_process(const char16_t* application, char16_t* command_line, bool inherit_handles,
                    std::uint32_t creation_flags, const startup_info* startup,
                    process_information* info) {
    if (injected(op::create_process)) return false;
    return os::create_process(application, command_line, inherit_handles, creation_flags, startup, info);
}

std::uint32_t wait_for_single_object(handle object, std::uint32_t milliseconds) {
    if (injected(op::wait_for_single_object)) return wait_failed;
    return os::wait_for_single_object(object, milliseconds);
}

bool get_exit_code_process(handle process, std::uint32_t* exit_code) {
    if (injected(op::get_exit_code_process)) return false;
    return os::get_exit_code_process(process, exit_code);
}

bool terminate_process(handle process, std::uint32_t exit_code) {
    if (injected(op::terminate_process)) return false;
    return os::terminate_process(process, exit_code);
}

std::uint32_t get_exit_signal(handle process) {
    if (injected(op::get_exit_signal)) return 0;
    return os::get_exit_signal(process);
}

bool close_handle(handle object) {
    // An injected failure skips the backend, so the handle stays open.
    if (injected(op::close_handle)) return false;
    return os::close_handle(object);
}

// ---- other processes ----------------------------------------------------------------------------

handle open_process(std::uint32_t desired_access, bool inherit_handle, std::uint32_t process_id) {
    // Null, not invalid_handle(), is how OpenProcess reports failure; a caller has to test for the
    // right one.
    if (injected(op::open_process)) return nullptr;
    return os::open_process(desired_access, inherit_handle, process_id);
}

std::uint32_t get_module_file_name_ex(handle process, char16_t* buffer, std::uint32_t size) {
    if (injected(op::get_module_file_name_ex)) return 0;
    return os::get_module_file_name_ex(process, buffer, size);
}

bool get_process_start_time(std::uint32_t process_id, std::uint64_t* file_time) {
    if (injected(op::get_process_start_time)) return false;
    return os::get_process_start_time(process_id, file_time);
}

handle create_process_group() {
    if (injected(op::create_process_group)) return nullptr;
    return os::create_process_group();
}

bool add_to_process_group(handle group, const process_information* info) {
    if (injected(op::add_to_process_group)) {
        os::add_to_process_group(nullptr, info);   // the program runs all the same, outside any group
        return false;
    }
    return os::add_to_process_group(group, info);
}

bool process_group_active(handle group) {
    if (injected(op::process_group_active)) return false;
    return os::process_group_active(group);
}

void end_process_group(handle group, bool kill) {
    if (injected(op::end_process_group)) return;
    os::end_process_group(group, kill);
}

bool get_parent_process_id(std::uint32_t* process_id) {
    if (injected(op::get_parent_process_id)) return false;
    if (values().has_parent_process_id) {
        *process_id = values().parent_process_id;
        return true;
    }
    return os::get_parent_process_id(process_id);
}

// ---- environment --------------------------------------------------------------------------------

std::uint32_t get_environment_variable(const char16_t* name, char16_t* buffer, std::uint32_t size) {
    if (injected(op::get_environment_variable)) return 0;
    return os::get_environment_variable(name, buffer, size);
}

bool set_environment_variable(const char16_t* name, const char16_t* value) {
    if (injected(op::set_environment_variable)) return false;
    return os::set_environment_variable(name, value);
}

// ---- files and directories ----------------------------------------------------------------------

handle create_file(const char16_t* path, std::uint32_t desired_access, std::uint32_t share_mode,
                   std::uint32_t creation_disposition, std::uint32_t flags_and_attributes) {
    if (injected(op::create_file)) return invalid_handle();
    return os::create_file(path, desired_access, share_mode, creation_disposition, flags_and_attributes);
}

bool set_file_executable(handle file) {
    if (injected(op::set_file_executable)) return false;
    return os::set_file_executable(file);
}

bool write_file(handle file, const void* data, std::uint32_t size, std::uint32_t* written) {
    if (injected(op::write_file)) {
        // Zeroing the count keeps a caller that reads it after a failure from using an unset
        // value.
        if (written != nullptr) *written = 0;
        return false;
    }
    return os::write_file(file, data, size, written);
}

bool create_directory(const char16_t* path) {
    if (injected(op::create_directory)) return false;
    return os::create_directory(path);
}

bool delete_file(const char16_t* path) {
    if (injected(op::delete_file)) return false;
    return os::delete_file(path);
}

void private_directory_descriptor(char16_t* out, std::size_t capacity, const char16_t* user_sid, bool elevated) {
    // Builds an SDDL text: D:P is an access list that takes nothing from the parent folder, and
    // the three entries give full access to the user, SYSTEM and the Administrators group. OICI
    // passes them on to files and folders created inside.
    text_copy(out, capacity, u"D:P(A;OICI;FA;;;");
    text_append(out, capacity, user_sid);
    text_append(out, capacity, u")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
    // The label marks the directory as high integrity with no write-up, so that the same user's
    // processes at a lower level cannot write to it though the access list names that user.
    if (elevated) text_append(out, capacity, u"S:(ML;OICI;NW;;;HI)");
}

namespace {

// The descriptor of this process's private directories into `descriptor` (512 units), noted for
// the seam; false when the user's SID cannot be had.
bool own_private_descriptor(char16_t* descriptor) {
    // The fixed parts of the descriptor come to 68 units with the label. With a SID of at most 255
    // units and the terminator that makes 324, well within the 512 of `descriptor`.
    char16_t sid[256];
    if (!os::current_user_sid(sid, 256)) return false;
    // Asks is_elevated rather than the backend, so a test value for elevation also decides whether
    // the label is added.
    private_directory_descriptor(descriptor, 512, sid, is_elevated());
    // Noted before the directory is created, so the seam has the descriptor even if the creation
    // then fails.
    seam::note_descriptor(descriptor);
    return true;
}

}  // namespace

bool create_unpack_directory(const char16_t* path) {
    if (injected(op::create_unpack_directory)) return false;
    char16_t descriptor[512];
    // Without a SID no descriptor can be built, and the directory is not created at all rather
    // than with default access.
    if (!own_private_descriptor(descriptor)) return false;
    return os::create_unpack_directory(path, descriptor);
}

bool check_private_directory(const char16_t* path) {
    if (injected(op::check_private_directory)) return false;
    return os::check_private_directory(path);
}

std::uint32_t get_file_attributes(const char16_t* path) {
    // Zero would read as a set of attributes with no bit on, hence the special value.
    if (injected(op::get_file_attributes)) return invalid_file_attributes;
    return os::get_file_attributes(path);
}

std::uint32_t get_full_path_name(const char16_t* path, std::uint32_t size, char16_t* buffer) {
    // Zero is the failure value here, on which make_full_path ends the process.
    if (injected(op::get_full_path_name)) return 0;
    return os::get_full_path_name(path, size, buffer);
}

std::uint32_t get_short_path_name(const char16_t* path, char16_t* buffer, std::uint32_t size) {
    // shorten_directory_part calls this twice for one path, once for the size and once for the
    // text, and both are counted. A failure injected into either leaves the directory part in its
    // long form.
    if (injected(op::get_short_path_name)) return 0;
    return os::get_short_path_name(path, buffer, size);
}

std::uint32_t get_temp_path(std::uint32_t size, char16_t* buffer) {
    if (injected(op::get_temp_path)) return 0;
    const char16_t* forced = values().temp_path;
    if (forced == nullptr) return os::get_temp_path(size, buffer);
    auto n = static_cast<std::uint32_t>(text_length(forced));
    // Follows the convention of GetTempPathW: the size with terminator when the buffer is too
    // small, the length without it on success. For a forced path of 5 units, size 5 returns 6 and
    // writes nothing, while size 6 copies 6 units and returns 5. A caller detects the failure by a
    // result above `size`.
    if (buffer == nullptr || size < n + 1) return n + 1;
    std::memcpy(buffer, forced, (n + 1) * sizeof(char16_t));
    return n;
}

bool remove_tree(const char16_t* path) {
    if (injected(op::remove_tree)) return false;
    return os::remove_tree(path);
}

handle create_run_token(const char16_t* path, const char* content) {
    if (injected(op::create_run_token)) return invalid_handle();
    return os::create_run_token(path, content);
}

handle claim_run_token(const char16_t* path, const char* marker, char* content, std::size_t capacity) {
    if (capacity > 0) content[0] = 0;
    if (injected(op::claim_run_token)) return invalid_handle();
    return os::claim_run_token(path, marker, content, capacity);
}

const unsigned char* map_attached_data(std::uint64_t location, std::uint64_t size) {
    if (injected(op::map_attached_data)) return nullptr;
    return os::map_attached_data(location, size);
}

bool add_to_run_token(handle token, const char* text) {
    if (injected(op::add_to_run_token)) return false;
    return os::add_to_run_token(token, text);
}

bool get_directory_identity(const char16_t* path, char* out, std::size_t capacity) {
    if (capacity > 0) out[0] = 0;
    if (injected(op::get_directory_identity)) return false;
    return os::get_directory_identity(path, out, capacity);
}

bool tree_in_use(const char16_t* path, const char16_t* entry) {
    if (injected(op::tree_in_use)) return true;   // failing to tell: in use
    return os::tree_in_use(path, entry);
}

bool delete_run_token(handle token, const char16_t* path) {
    if (injected(op::delete_run_token)) return false;
    return os::delete_run_token(token, path);
}

handle find_first_file(const char16_t* pattern, char16_t* name, std::uint32_t capacity) {
    if (injected(op::find_first_file)) return invalid_handle();
    return os::find_first_file(pattern, name, capacity);
}

bool find_next_file(handle search, char16_t* name, std::uint32_t capacity) {
    if (injected(op::find_next_file)) return false;
    return os::find_next_file(search, name, capacity);
}

bool find_close(handle search) {
    if (injected(op::find_close)) return false;
    return os::find_close(search);
}

// ---- known folders ----------------------------------------------------------------

std::int32_t sh_get_folder_path(std::int32_t csidl, char16_t* buffer) {
    // Does not use injected() because the code itself is needed for the return value; the last
    // error is set in the same way.
    if (std::uint32_t error = seam::enter(op::sh_get_folder_path); error != 0) {
        os::set_last_error(error);
        return hresult_of(error);
    }
    // Two folders can be replaced by a test; other ids leave `forced` null and go to the system.
    const char16_t* forced = csidl == csidl_profile        ? values().profile_folder
                             : csidl == csidl_local_appdata ? values().local_appdata
                                                            : nullptr;
    // An empty test folder is not the same as none: it reaches give_folder, which answers E_FAIL,
    // so a test can play a missing folder this way.
    if (forced != nullptr && buffer != nullptr) return give_folder(forced, buffer);
    return os::sh_get_folder_path(csidl, buffer);
}

// ---- module loading -----------------------------------------------------------------------------

bool set_dll_directory(const char16_t* path) {
    if (injected(op::set_dll_directory)) return false;
    return os::set_dll_directory(path);
}

void* add_dll_directory(const char16_t* path) {
    if (injected(op::add_dll_directory)) return nullptr;
    return os::add_dll_directory(path);
}

module load_library_ex(const char16_t* path, std::uint32_t flags) {
    if (injected(op::load_library_ex)) return nullptr;
    return os::load_library_ex(path, flags);
}

void* get_proc_address(module from, const char* name) {
    if (injected(op::get_proc_address)) return nullptr;
    bool final_path = false;
    void* found = os::get_proc_address(from, name, &final_path);
    // If the system lacks the function, the null goes back to the caller and no wrapper hides it.
    // Other names return the address as found.
    if (found == nullptr || !final_path) return found;
    // The typed variable makes the compiler check the wrapper against final_path_function before
    // the cast to void* drops the type. The lookup counts as get_proc_address, and a later call
    // through the pointer counts as get_final_path_name.
    final_path_function wrapper = final_path_name;
    return reinterpret_cast<void*>(wrapper);
}

module get_module_handle_a(const char* name) {
    if (injected(op::get_module_handle_a)) return nullptr;
    return os::get_module_handle_a(name);
}

// ---- console control events ---------------------------------------------------------------------

bool set_console_ctrl_handler(console_handler routine, bool add) {
    if (injected(op::set_console_ctrl_handler)) return false;
    return os::set_console_ctrl_handler(routine, add);
}

bool pass_console_event(handle process, std::uint32_t event) {
    if (injected(op::pass_console_event)) return false;
    return os::pass_console_event(process, event);
}

// ---- time and counters --------------------------------------------------------------------------

std::uint64_t get_system_time_as_file_time() {
    if (injected(op::get_system_time_as_file_time)) return 0;
    if (values().has_system_time) return values().system_time;
    return os::get_system_time_as_file_time();
}

bool query_performance_counter(std::int64_t* counter) {
    if (injected(op::query_performance_counter)) return false;
    // With a null `counter` there is nowhere to put the test value, so the backend decides the
    // result.
    if (values().has_performance_counter && counter != nullptr) {
        *counter = values().performance_counter;
        return true;
    }
    return os::query_performance_counter(counter);
}

void sleep(std::uint32_t milliseconds) {
    // An injected error returns at once without waiting; with no return value, the last error is
    // the one sign of it.
    if (injected(op::sleep)) return;
    os::sleep(milliseconds);
}

// ---- the cache of unpacked trees ----------------------------------------------------------------

bool read_file(handle file, void* data, std::uint32_t size, std::uint32_t* read) {
    if (injected(op::read_file)) {
        // As in write_file, the count is cleared so that no stale number of bytes is taken as
        // read.
        if (read != nullptr) *read = 0;
        return false;
    }
    return os::read_file(file, data, size, read);
}

bool move_file(const char16_t* from, const char16_t* to) {
    if (injected(op::move_file)) return false;
    return os::move_file(from, to);
}

bool get_file_attributes_ex(const char16_t* path, std::uint32_t* attributes, std::uint64_t* size) {
    // Unlike read_file, an injected failure leaves both outputs as they were, so they may be used
    // only after a true result.
    if (injected(op::get_file_attributes_ex)) return false;
    return os::get_file_attributes_ex(path, attributes, size);
}

bool create_private_directory(const char16_t* path) {
    if (injected(op::create_private_directory)) return false;
    char16_t descriptor[512];
    // Uses the same descriptor as create_unpack_directory, but has an operation of its own in the
    // seam, so the two are counted and failed separately.
    if (!own_private_descriptor(descriptor)) return false;
    return os::create_private_directory(path, descriptor);
}

// The caller says which elevation to check against; is_elevated is not asked here.
bool directory_is_private(const char16_t* path, bool elevated) {
    if (injected(op::directory_is_private)) return false;
    return os::directory_is_private(path, elevated);
}

bool check_trusted_path(const char16_t* path, char16_t* untrusted, std::uint32_t capacity) {
    if (capacity > 0) untrusted[0] = 0;
    if (injected(op::check_trusted_path)) {
        text_copy(untrusted, capacity, path);
        return false;
    }
    return os::check_trusted_path(path, untrusted, capacity);
}

// Has no fault check: a test changes the answer through the value, and asking does not disturb any
// count.
bool is_elevated() { return values().has_elevated ? values().elevated : os::process_elevated(); }

// ---- the progress window -------------------------------------------------------------------------

std::uint64_t tick_count() {
    if (injected(op::tick_count)) return 0;
    if (values().has_tick_count) {
        std::uint64_t now = values().tick_count;
        values().tick_count += values().tick_step;
        return now;
    }
    return os::tick_count();
}

namespace {

// The handle of the seam's stand-in window: an address of its own, never the system's.
unsigned char stand_in_window_object;
handle stand_in_window() { return &stand_in_window_object; }

void tell_stand_in(const char* event, std::uint32_t permille) {
    if (auto stand_in = values().progress_window_stand_in) stand_in(event, permille);
}

}  // namespace

handle open_progress_window(const progress_look* look) {
    if (injected(op::open_progress_window)) return nullptr;
    if (values().progress_window_stand_in != nullptr) {
        tell_stand_in("open", 0);
        return stand_in_window();
    }
    return os::open_progress_window(look);
}

bool update_progress_window(handle window, std::uint32_t permille) {
    if (injected(op::update_progress_window)) return false;
    if (window == stand_in_window()) {
        tell_stand_in("update", permille);
        return true;
    }
    return os::update_progress_window(window, permille);
}

void close_progress_window(handle window) {
    if (injected(op::close_progress_window)) return;
    if (window == stand_in_window()) {
        tell_stand_in("close", 0);
        return;
    }
    os::close_progress_window(window);
}

// ---- errors -------------------------------------------------------------------------------------

std::uint32_t get_last_error() { return os::get_last_error(); }

std::uint32_t format_message(std::uint32_t flags, std::uint32_t code, std::uint32_t language, char** text) {
    if (injected(op::format_message)) {
        // With the allocate flag `text` receives a pointer, which is cleared so that the caller
        // does not use or free a stray one. Without the flag it is left alone.
        if ((flags & format_message_allocate_buffer) != 0 && text != nullptr) *text = nullptr;
        return 0;
    }
    return os::format_message(flags, code, language, text);
}

// ---- runtime library ----------------------------------------------------------------------------

void* heap_alloc(std::size_t size) {
    if (injected(op::heap_alloc)) return nullptr;
    return os::heap_alloc(size);
}

void* heap_alloc_large(std::size_t size) {
    // Counted apart from heap_alloc, so a test can fail one kind of allocation and let the other
    // succeed.
    if (injected(op::heap_alloc_large)) return nullptr;
    return os::heap_alloc_large(size);
}

// Freeing is outside the seam and leaves the counts of the allocating operations alone.
void heap_free(void* block) { os::heap_free(block); }

void release_pages(const void* address, std::size_t size) {
    // An injected error just skips the release, and the caller is not told by a return value.
    if (injected(op::release_pages)) return;
    os::release_pages(address, size);
}

void application_path(char16_t* out, std::size_t capacity, const char16_t* path) {
    os::application_path(out, capacity, path);
}

void print_error_text(const char* format, const char16_t* text) { os::print_error_text(format, text); }

// Ending the process cannot be injected, so the functions in errors.cpp still end it while a test
// makes other operations fail.
void exit_process(int status) { os::exit_process(status); }

void exit_by_signal(std::uint32_t signal) { os::exit_by_signal(signal); }

void abort_process() { os::abort_process(); }

}  // namespace pal

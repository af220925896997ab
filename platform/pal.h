// The platform layer: every operating-system service the launcher uses, and nothing else.
//
// The operations mirror the Windows services the launcher relies on, with the same arguments,
// flags and results, so that the logic above reads the same on every system. pal.cpp defines
// each operation once, in front of a backend: windows/ calls the real Win32 functions; posix/
// makes the same contract work on Linux (paths are given and returned with backslashes, text is
// UTF-16 at this boundary and UTF-8 below it).
//
// No other file of the launcher includes an operating-system header.
//
// Tests reach the seam in front of the operations (faults, call counts, forced values) through
// pal_test.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pal {

// ---- handles and constants ----------------------------------------------------------------------

using handle = void*;   // a Windows HANDLE, or the POSIX stand-in's object
using module = void*;   // a loaded module (HMODULE / dlopen handle)

inline handle invalid_handle() { return reinterpret_cast<handle>(~std::uintptr_t{0}); }

constexpr std::int32_t std_input_handle = -10;
constexpr std::int32_t std_output_handle = -11;
constexpr std::int32_t std_error_handle = -12;

constexpr std::uint32_t generic_write = 0x40000000;
constexpr std::uint32_t file_share_read = 1, file_share_write = 2, file_share_delete = 4;
constexpr std::uint32_t create_new = 1, create_always = 2, open_existing = 3;
constexpr std::uint32_t file_flag_open_reparse_point = 0x00200000;
constexpr std::uint32_t file_attribute_reparse_point = 0x400;
constexpr std::uint32_t file_attribute_normal = 0x80;
constexpr std::uint32_t file_attribute_directory = 0x10;
constexpr std::uint32_t invalid_file_attributes = 0xFFFFFFFF;

constexpr std::uint32_t process_query_information = 0x400, process_vm_read = 0x10;
constexpr std::uint32_t normal_priority_class = 0x20;
constexpr std::uint32_t create_suspended = 0x4;
constexpr std::uint32_t startf_usestdhandles = 0x100;
constexpr std::uint32_t infinite = 0xFFFFFFFF;
constexpr std::uint32_t wait_object_0 = 0, wait_timeout = 0x102, wait_failed = 0xFFFFFFFF;
constexpr std::uint32_t still_active = 259;

constexpr std::uint32_t error_file_not_found = 2;
constexpr std::uint32_t error_path_not_found = 3;
constexpr std::uint32_t error_access_denied = 5;
constexpr std::uint32_t error_not_enough_memory = 8;
constexpr std::uint32_t error_file_exists = 80;
constexpr std::uint32_t error_disk_full = 112;
constexpr std::uint32_t error_mod_not_found = 126;
constexpr std::uint32_t error_already_exists = 183;
constexpr std::uint32_t error_sharing_violation = 32;
constexpr std::uint32_t error_no_more_files = 18;
constexpr std::uint32_t error_invalid_parameter = 87;   // also: OpenProcess of an id that no process has

constexpr std::int32_t csidl_profile = 0x28;
constexpr std::int32_t csidl_local_appdata = 0x1c;
constexpr std::int32_t s_ok = 0;
constexpr std::uint32_t max_path = 260;

constexpr std::uint32_t load_library_search_dll_load_dir = 0x100;
constexpr std::uint32_t load_library_search_user_dirs = 0x400;
constexpr std::uint32_t load_library_search_system32 = 0x800;

constexpr std::uint32_t format_message_allocate_buffer = 0x100;
constexpr std::uint32_t format_message_ignore_inserts = 0x200;
constexpr std::uint32_t format_message_from_system = 0x1000;

constexpr std::uint32_t ctrl_c_event = 0, ctrl_break_event = 1, ctrl_close_event = 2;
constexpr std::uint32_t ctrl_logoff_event = 5, ctrl_shutdown_event = 6;

// ---- process identity and start -----------------------------------------------------------------

// GetCurrentProcessId.
std::uint32_t get_current_process_id();

// GetCommandLineW: the process's command line, valid for the life of the process.
const char16_t* get_command_line();

// CommandLineToArgvW: splits a command line by the Windows rules; null on failure.
// The vector ends with a null pointer; it is never released by the launcher.
char16_t** command_line_to_argv(const char16_t* command_line, int* count);

// GetModuleFileNameW(NULL, ...): the own executable's path; returns its length, `size` when cut
// short, 0 on failure.
std::uint32_t get_module_file_name(char16_t* buffer, std::uint32_t size);

// GetStdHandle: passed on unchanged, whatever it is.
handle get_std_handle(std::int32_t which);

struct startup_info {            // the fields of STARTUPINFOW the launcher sets; the rest are zero
    std::uint32_t flags;
    handle std_input;
    handle std_output;
    handle std_error;
};

struct process_information {     // PROCESS_INFORMATION
    handle process;
    handle thread;
    std::uint32_t process_id;
    std::uint32_t thread_id;
};

// CreateProcessW with no security attributes, no environment block and no current directory:
// the child inherits the caller's environment and directory. `command_line` may be written to.
bool create_process(const char16_t* application, char16_t* command_line, bool inherit_handles,
                    std::uint32_t creation_flags, const startup_info* startup,
                    process_information* info);

// WaitForSingleObject on a process handle: wait_object_0, wait_timeout or wait_failed.
std::uint32_t wait_for_single_object(handle object, std::uint32_t milliseconds);

// GetExitCodeProcess: still_active while the process runs.
bool get_exit_code_process(handle process, std::uint32_t* exit_code);

// TerminateProcess.
bool terminate_process(handle process, std::uint32_t exit_code);

// What ended the process beyond its exit code: on the POSIX side the number of the signal that
// ended it (its exit code then reads 128 + that number), unless terminate_process did; 0 while it
// runs, when it exited by itself, and always on Windows, where a process ends with a code only.
std::uint32_t get_exit_signal(handle process);

// CloseHandle; a null or invalid handle is refused.
bool close_handle(handle object);

// ---- the processes of a started program (--exec) -------------------------------------------------

// A group of the processes that a program started by the launcher makes, so that those that
// outlive it can be ended and its tree removed. Windows: a job object, which the program (started
// with create_suspended) is put in by add_to_process_group, and from which a process leaves only
// when its start asks to (CREATE_BREAKAWAY_FROM_JOB); POSIX: the launcher becomes the
// subreaper of everything it starts, and the group is every process descended from it. Null
// when the system gives none (the program then runs without one).
handle create_process_group();

// Windows: puts the process (started suspended) into the job, then lets its thread run (it runs
// even when the job refuses it). POSIX: nothing. False when it could not be put there.
bool add_to_process_group(handle group, const process_information* info);

// Whether a process of the group still runs (POSIX: ended ones are reaped on the way).
bool process_group_active(handle group);

// Ends the processes of the group: POSIX sends each SIGTERM, or SIGKILL with `kill`; Windows ends
// the job's processes with `kill` and does nothing without (it has no request to end).
void end_process_group(handle group, bool kill);

// ---- other processes ----------------------------------------------------------------------------

// OpenProcess: null when there is no such process or it cannot be opened with that access.
handle open_process(std::uint32_t desired_access, bool inherit_handle, std::uint32_t process_id);

// K32GetModuleFileNameExW(process, NULL, ...): the image path of another process, cut short to
// size - 1 units without failing; 0 on failure.
std::uint32_t get_module_file_name_ex(handle process, char16_t* buffer, std::uint32_t size);

// When the process `process_id` was created, as a FILETIME (100-nanosecond intervals since 1
// January 1601 UTC), asked with the least access a system gives (Windows: OpenProcess with
// PROCESS_QUERY_LIMITED_INFORMATION and GetProcessTimes; POSIX: the process's start from /proc,
// to the second). False when there is no such process or it cannot be asked.
bool get_process_start_time(std::uint32_t process_id, std::uint64_t* file_time);

// The id of the process that started this one (Windows: its entry in a Toolhelp snapshot; POSIX:
// getppid); the seam's value when a test sets one. False when it cannot be told.
bool get_parent_process_id(std::uint32_t* process_id);

// ---- environment --------------------------------------------------------------------------------

// GetEnvironmentVariableW: the length copied (without terminator), the size needed when the
// buffer is too small, 0 when absent, empty or failed.
std::uint32_t get_environment_variable(const char16_t* name, char16_t* buffer, std::uint32_t size);

// SetEnvironmentVariableW; a null value removes the variable. Processes started later see it.
bool set_environment_variable(const char16_t* name, const char16_t* value);

// ---- files and directories ----------------------------------------------------------------------

// CreateFileW with no security attributes and no template file; invalid_handle() on failure.
// The dispositions are create_always and open_existing.
handle create_file(const char16_t* path, std::uint32_t desired_access, std::uint32_t share_mode,
                   std::uint32_t creation_disposition, std::uint32_t flags_and_attributes);

// Makes the file that `file` (from create_file) holds a program of its owner: POSIX mode 0700
// (files are made 0600). Nothing on Windows, where a name makes a program.
bool set_file_executable(handle file);

// WriteFile with no overlapped structure.
bool write_file(handle file, const void* data, std::uint32_t size, std::uint32_t* written);

// CreateDirectoryW with no security attributes. On the POSIX side the directory is made with
// owner-only permissions (0700).
bool create_directory(const char16_t* path);

// DeleteFileW: removes a file, or a link itself, never what it points to.
bool delete_file(const char16_t* path);

// Creates the unpack directory itself, fresh: fails (error_already_exists) when anything stands
// at the name, a link included, and touches nothing there. On Windows the directory gets the
// descriptor of private_directory_descriptor; on the POSIX side it is made 0700, opened without
// following a link and checked to be the caller's own, and from then on everything below it is
// created relative to that descriptor, no link followed on the way.
bool create_unpack_directory(const char16_t* path);

// Before anything is loaded from it: true when `path` is a directory, not a link (reparse point),
// and, on the POSIX side, owned by the caller's user and writable by nobody else (then files below
// are opened and loaded through that directory's descriptor, whatever is renamed later).
bool check_private_directory(const char16_t* path);

// Whether nobody but the user and the system's administrators can change the folder `path` or
// any folder above it: walked from the file system's root one component at a time, each folder
// opened without following a link, each checked on what was opened. POSIX: every folder owned by
// the user or root and writable by nobody else, except a sticky one (whose entries only their
// owners may rename or delete; the next one on the way is then checked as the user's); a link on
// the way is followed only when it is the user's or root's. Windows: every folder owned by the
// user, SYSTEM, the Administrators or TrustedInstaller, and no access entry that lets anyone
// else delete or rename it, delete in it, or change its owner or entries (trust.h); where a
// link or junction was on the way, the folder's final path is walked too. A path that passes
// stays so: nobody else can rename or replace what it names. False otherwise: error_access_denied
// with `untrusted` set to the first folder that did not pass, or the error of a folder that could
// not be opened (missing: error_path_not_found), `untrusted` naming it. Abnormal end when that
// name does not fit `capacity` units.
bool check_trusted_path(const char16_t* path, char16_t* untrusted, std::uint32_t capacity);

// The security descriptor (SDDL) of a fresh unpack directory: protected, full access for the
// user `user_sid`, SYSTEM and the Administrators only, inherited below; when `elevated`, a high
// mandatory label with no-write-up. Abnormal end when it does not fit `capacity` units.
void private_directory_descriptor(char16_t* out, std::size_t capacity, const char16_t* user_sid, bool elevated);

// Whether every component of a file name must be valid Unicode: on Windows names are UTF-16 as
// they are; the POSIX side stores UTF-8, in which a lone surrogate has no form.
#ifdef _WIN32
constexpr bool names_must_be_valid_unicode = false;
#else
constexpr bool names_must_be_valid_unicode = true;
#endif

// The file names this system holds. Windows: NTFS rules as the Win32 layer applies them (no
// control characters, none of < > : " / \ | ? *, no trailing dot or blank, no device names
// such as CON or NUL.txt, at most 255 UTF-16 units per name, letter case ignored). POSIX: any
// bytes but '/' and NUL, at most 255 bytes of UTF-8 per name, letter case kept.
#ifdef _WIN32
constexpr bool windows_file_names = true;
#else
constexpr bool windows_file_names = false;
#endif
constexpr std::size_t file_name_limit = 255;   // units (Windows) or UTF-8 bytes (POSIX) of one name

// Whether files here are programs by a mode of their own (POSIX) or by their name (Windows): the
// native payload records which files were programs, and they are unpacked as such.
constexpr bool files_have_modes = !windows_file_names;

// GetFileAttributesW: invalid_file_attributes on failure.
std::uint32_t get_file_attributes(const char16_t* path);

// GetFullPathNameW(path, size, buffer, NULL): the length written, the size needed when too
// small, 0 on failure.
std::uint32_t get_full_path_name(const char16_t* path, std::uint32_t size, char16_t* buffer);

// GetShortPathNameW: with a null buffer and size 0 the size needed (terminator included); else
// the length written, the size needed when too small, 0 on failure.
std::uint32_t get_short_path_name(const char16_t* path, char16_t* buffer, std::uint32_t size);

// GetTempPathW: the folder with a trailing backslash; the size needed when it does not fit (then
// nothing is written), 0 on failure.
std::uint32_t get_temp_path(std::uint32_t size, char16_t* buffer);

// The form of GetFinalPathNameByHandleW, found at run time through get_module_handle_a("Kernel32.dll")
// and get_proc_address(..., "GetFinalPathNameByHandleW").
using final_path_function = std::uint32_t (*)(handle file, char16_t* buffer, std::uint32_t size,
                                              std::uint32_t flags);

// Removes the file, link or directory tree at `path` and returns true when nothing is left
// there. Links, junctions and mount points inside are removed themselves, never followed, and
// nothing outside the tree is touched; read-only marks are cleared; everything that can go goes,
// even when some files are held open. Long paths work (the \\?\ form on Windows, directory
// descriptors on the POSIX side). A path where nothing stands counts as removed.
bool remove_tree(const char16_t* path);

// The liveness token of a run: a new file at `path` (never an existing one, never through a
// link), readable and writable by its owner alone, that this process holds without sharing, with
// `content` written into it before anyone else can find it (POSIX: made unnamed in its folder,
// then linked into place whole; elsewhere written right after its creation); the child processes
// inherit the hold (an inheritable handle on Windows, an flock'ed descriptor left open across
// exec on the POSIX side). add_to_run_token adds to the content later. invalid_handle() on
// failure (error_file_exists when something stands there).
handle create_run_token(const char16_t* path, const char* content);

// Adds `text` to the content of the token that `token` holds (this process made it).
bool add_to_run_token(handle token, const char* text);

// Takes the token at `path` over when no process holds it any more, it is a regular file with
// one link (POSIX: the calling user's, writable by nobody else), and its content begins with
// `marker` or is empty (a run ended before writing it): the hold, with up to `capacity` - 1
// bytes of the content and a terminator in `content` when given; invalid_handle() when it is
// held, foreign or gone.
handle claim_run_token(const char16_t* path, const char* marker, char* content = nullptr, std::size_t capacity = 0);

// The identity of the directory `path` itself (a link is not followed): its file system and its
// number there (POSIX: device, inode and, where the file system keeps it, the birth time, since
// inode numbers are given again; Windows: the volume's serial number and the file id, whose
// sequence part changes when an id is given again), as ASCII text into `out` (capacity bytes).
// False when it is no directory or cannot be asked.
bool get_directory_identity(const char16_t* path, char* out, std::size_t capacity);

// Whether a process other than this one still uses the tree `path` although nobody holds its
// token (an application that closed the descriptors it inherited): POSIX: a process whose current or root directory,
// executable, mapped files or open files lie in it, from /proc; Windows: one that has the file
// `entry` (the run's entry, a name below `path`; null when unknown) loaded or open for writing.
bool tree_in_use(const char16_t* path, const char16_t* entry);

// Deletes the token file that `token` holds (on the POSIX side by its path) and keeps the
// handle open: the hold ends with the process. Safe to call twice.
bool delete_run_token(handle token, const char16_t* path);

// FindFirstFileW / FindNextFileW / FindClose over the names in one folder: `pattern` is a folder,
// a backslash and a name with at most one '*'. The name of each match goes into `name`
// (capacity units); "." and ".." are never given. find_first_file returns invalid_handle() when
// nothing matches or on failure.
handle find_first_file(const char16_t* pattern, char16_t* name, std::uint32_t capacity);
bool find_next_file(handle search, char16_t* name, std::uint32_t capacity);
bool find_close(handle search);

// ---- known folders ----------------------------------------------------------------

// SHGetFolderPathW(NULL, csidl, NULL, 0, buffer): buffer holds max_path units; an HRESULT.
std::int32_t sh_get_folder_path(std::int32_t csidl, char16_t* buffer);


// ---- module loading -----------------------------------------------------------------------------

// SetDllDirectoryW.
bool set_dll_directory(const char16_t* path);

// AddDllDirectory: a cookie, null on failure.
void* add_dll_directory(const char16_t* path);

// LoadLibraryExW with no file handle: null on failure (get_last_error tells why).
module load_library_ex(const char16_t* path, std::uint32_t flags);

// GetProcAddress by name.
void* get_proc_address(module from, const char* name);

// GetModuleHandleA of an already loaded module.
module get_module_handle_a(const char* name);

// ---- console control events ---------------------------------------------------------------------

// A console control handler: gets the event type, returns nonzero when it handled the event.
using console_handler = int (*)(std::uint32_t event);

// SetConsoleCtrlHandler with add set: one handler for the process, a later one in its place.
// The handler runs on a thread of its own. On the POSIX side SIGINT, SIGHUP and SIGTERM arrive
// as ctrl_c_event, ctrl_close_event and ctrl_shutdown_event; when the handler returns 0 the
// signal's default action follows. Removing a handler (add false) is refused.
bool set_console_ctrl_handler(console_handler routine, bool add);

// From the console handler: hands the event it is taking on to `process`, a child of this one,
// where the system does not deliver it there too. On Windows every process of the console gets
// its events from the system, so nothing is sent. On the POSIX side the signal that arrived as
// `event` is sent to the child, or to the child's process group when the child has made one of
// its own; it is not sent again when it has reached the child already: a terminal's signal (sent
// by the kernel to the whole foreground process group, which the child shares with this process)
// or one the child sent itself. Outside the handler the signal is the event's own.
bool pass_console_event(handle process, std::uint32_t event);

// ---- time and counters --------------------------------------------------------------------------

// GetSystemTimeAsFileTime: 100-nanosecond intervals since 1 January 1601 UTC.
std::uint64_t get_system_time_as_file_time();

// QueryPerformanceCounter into *counter.
bool query_performance_counter(std::int64_t* counter);

// Sleep.
void sleep(std::uint32_t milliseconds);

// ---- the cache of unpacked trees ----------------------------------------------------------------

constexpr std::uint32_t generic_read = 0x80000000;

// ReadFile with no overlapped structure; *read is 0 at the end of the file.
bool read_file(handle file, void* data, std::uint32_t size, std::uint32_t* read);

// MoveFileExW(from, to, 0): renames a file or a whole directory in one step, and fails with
// error_already_exists (or access denied) when `to` exists, an empty directory included.
bool move_file(const char16_t* from, const char16_t* to);

// GetFileAttributesExW(path, GetFileExInfoStandard): the attributes and the size of a file;
// false when it cannot be asked. Links are not followed on the POSIX side.
bool get_file_attributes_ex(const char16_t* path, std::uint32_t* attributes, std::uint64_t* size);

// CreateDirectoryW with the descriptor of private_directory_descriptor, as the unpack directory
// gets it, where the directory may already exist (the POSIX side makes it 0700).
bool create_private_directory(const char16_t* path);

// Whether the directory `path` (not a link) can be changed only by this user, or, for an
// `elevated` process, not by the same user's processes that are not elevated. POSIX: owned by
// the effective user, no write for group or others. Windows: owned by the user, the
// administrators or the system, and, when `elevated`, labelled high (or system) with
// no-write-up, as private_directory_descriptor asks.
bool directory_is_private(const char16_t* path, bool elevated);

// Whether the process runs elevated (Windows: the token's elevation; POSIX: effective user 0);
// the seam's value when a test sets one.
bool is_elevated();

// ---- threads -------------------------------------------------------------------------------------
// Only an opt-in parallel unpacking starts threads; the default launcher uses none of this.
// Outside the test seam: a lock, a condition and a thread need nothing a test could stand in for.

// A mutual-exclusion lock (an SRWLOCK, or a pthread mutex) in storage of its own; init_lock
// before the first use, by the thread that later starts the others.
struct lock { alignas(16) unsigned char storage[64]; };
// A condition variable (CONDITION_VARIABLE, or a pthread condition).
struct condition { alignas(16) unsigned char storage[64]; };

void init_lock(lock* object);
void acquire_lock(lock* object);
void release_lock(lock* object);
void init_condition(condition* object);
// Releases `held`, waits for a wake (or a spurious return), and takes `held` again.
void wait_condition(condition* object, lock* held);
void wake_all(condition* object);

using thread_entry = void (*)(void* argument);
// CreateThread (pthread_create): null when the thread cannot be started.
handle start_thread(thread_entry entry, void* argument);
// Waits for the thread to end and releases its handle.
void join_thread(handle thread);
// The number of processors the process may run on (at least 1).
std::uint32_t processor_count();

// Deletes the files below the directory `path` with up to `threads` threads (the caller's among
// them), never following a link: a link is deleted itself, a directory that is a link or a
// reparse point is not entered. Each directory below `path` is removed as soon as it is empty.
// `path` itself, files that cannot be deleted (held open) and the directories that hold them
// stay, for the caller's deletion of the tree and its retries.
void delete_files_below(const char16_t* path, int threads);

// ---- the progress window -------------------------------------------------------------------------
// Only a launcher built with --progress uses these, and it opens the window only once an
// unpacking has outlasted its delay: without the option none of this runs.

// GetTickCount64: milliseconds since some start, never going back (POSIX: the monotonic clock);
// the seam's clock when a test sets one.
std::uint64_t tick_count();

// What the progress window shows.
struct progress_look {
    const char16_t* product;   // the window's title and, without the picture, its first line
    bool picture;              // the product's picture (Windows: the image's resource RT_RCDATA 1)
                               // above the bar, in place of the icon and the texts
};

// Opens the progress window and returns at once. Windows: a thread of its own makes the window
// and serves it: centred on the monitor of the cursor (else of the foreground window), topmost,
// neither activated nor modal, with the build's icon (the image's RT_ICON 1, decoded by WIC),
// the product's name, the line "Starting…" and a progress bar, or the picture with the bar below
// it; a window the system refuses there (no desktop, as in a service) just never shows. POSIX:
// one line on standard error when that is a terminal: the product's name, "Starting…", a bar
// and the percentage. Null when there is none to be had: no thread (Windows), standard error no
// terminal (POSIX). One window at a time: its handle stays valid for the life of the process,
// and the operations below do nothing with it once it is closed.
handle open_progress_window(const progress_look* look);

// Shows `permille` (0..1000) of the bar: Windows hands the value to the window's thread, which
// shows it at its next timer tick; POSIX rewrites the line when its percentage changes. False
// once the user has closed the window, which cancels the run (the seam's fault stands for that).
bool update_progress_window(handle window, std::uint32_t permille);

// Closes the window and returns once it is gone (Windows: a shown window's thread has ended, or
// half a second has passed; a window still being made is never shown and not waited for); POSIX
// clears the line. From any thread, any number of times.
void close_progress_window(handle window);

// ---- errors -------------------------------------------------------------------------------------

// GetLastError. The POSIX side reports Windows codes for the conditions the launcher tests.
std::uint32_t get_last_error();

// FormatMessageA(flags, NULL, code, language, &text, 0, NULL): the length of the text, 0 when
// there is none. The text is allocated by the system and never released by the launcher.
std::uint32_t format_message(std::uint32_t flags, std::uint32_t code, std::uint32_t language,
                             char** text);

// ---- runtime library ----------------------------------------------------------------------------

void* heap_alloc(std::size_t size);   // malloc
void heap_free(void* block);          // free
// The same for a block of many MiB that is written through soon after (the decoder's window, the
// writers' buffers); released with heap_free. Where the system offers it (the POSIX side), the
// block is backed by large pages, which spares most of the page faults of its first touch and
// many TLB misses of the decoder's matches. Small sizes get heap_alloc's block.
void* heap_alloc_large(std::size_t size);
// Hands read-only image pages that will not be read again back to the system (VirtualUnlock
// on pages never locked; madvise on the POSIX side). They are read in again if touched.
void release_pages(const void* address, std::size_t size);

// The `size` bytes at `location` of what the executable itself carries beside its code: on
// Windows `location` is an address relative to the image's base (the loader has mapped it with
// the image); natively an offset in the executable's file, which is mapped read-only for the
// life of the process. Null when the range lies outside the image or cannot be mapped.
const unsigned char* map_attached_data(std::uint64_t location, std::uint64_t size);

// Writes `path` (in the layer's form, with backslashes) into `out` (capacity units) in the form
// in which an application of this system expects a path: unchanged on Windows, '\' as '/' on
// the POSIX side. Abnormal end when it does not fit.
void application_path(char16_t* out, std::size_t capacity, const char16_t* path);

// Writes `format`, which holds one %ls, to standard error with `text` in its place, and flushes.
void print_error_text(const char* format, const char16_t* text);

// The runtime's exit: buffered output is written out.
[[noreturn]] void exit_process(int status);

// Ends the process as the child whose end get_exit_signal gave as `signal` ended, so that whoever
// waits for this process learns the same (POSIX: killed by that signal, not an exit status of
// 128 + its number). Buffered output is written out, the signal's default action restored, the
// signal unblocked and raised; this process dumps no core of its own, the child's being the one
// that tells what happened. Should the process outlive the signal, or on Windows, where nothing
// asks for it, it exits with status 128 + signal.
[[noreturn]] void exit_by_signal(std::uint32_t signal);

// The runtime's abort as the launcher leaves it: fail-fast where the system has it, no exit
// processing, nothing written out.
[[noreturn]] void abort_process();

}  // namespace pal

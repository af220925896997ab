// What pal.cpp asks of a backend (posix/ or windows/): each operation of pal.h as the system
// does it, with no test seam. pal.cpp adds the seam in front and is the only caller.
#pragma once

#include <type_traits>

#include "pal_test.h"

namespace pal::seam {

// Counts a call of `which`; returns 0 to go on, or the error code with which the call must fail.
std::uint32_t enter(op which);

// Keeps a copy of the descriptor a directory is created with, for requested_descriptor().
void note_descriptor(const char16_t* descriptor);

}  // namespace pal::seam

namespace pal {

// A folder into the max_path buffer of sh_get_folder_path, '/' as '\', trailing separators
// kept (dropping them is the caller's rule): s_ok, or E_FAIL when it is empty or does not fit. For a test's folder and
// for the POSIX side's answers alike.
std::int32_t give_folder(const char16_t* folder, char16_t* buffer);

}  // namespace pal

namespace pal::os {

// SetLastError: the code get_last_error reports next on this thread.
void set_last_error(std::uint32_t code);

// Each operation of PAL_SYSTEM_OPERATIONS, with its signature in pal.h.
#define PAL_BACKEND_OPERATION(name) decltype(pal::name) name;
PAL_SYSTEM_OPERATIONS(PAL_BACKEND_OPERATION)
#undef PAL_BACKEND_OPERATION

// GetFinalPathNameByHandleW as the system has it (see get_proc_address).
std::remove_pointer_t<final_path_function> get_final_path_name;

// GetProcAddress; *final_path is set when this was the lookup of GetFinalPathNameByHandleW in
// kernel32, which pal.cpp then answers with its own counted wrapper of get_final_path_name.
void* get_proc_address(module from, const char* name, bool* final_path);

// The parts of create_unpack_directory: the user's SID as text ("S-1-..."), whether the process
// runs elevated, and the creation of the directory with a descriptor (SDDL).
bool current_user_sid(char16_t* buffer, std::size_t capacity);
bool process_elevated();
bool create_unpack_directory(const char16_t* path, const char16_t* descriptor);
bool create_private_directory(const char16_t* path, const char16_t* descriptor);

// The operations outside the seam.
decltype(pal::get_last_error) get_last_error;
decltype(pal::heap_free) heap_free;
decltype(pal::print_error_text) print_error_text;
decltype(pal::application_path) application_path;
[[noreturn]] void exit_process(int status);
[[noreturn]] void exit_by_signal(std::uint32_t signal);
[[noreturn]] void abort_process();

}  // namespace pal::os

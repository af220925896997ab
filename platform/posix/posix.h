// What the files of the POSIX stand-in share: error codes and setters (errors.cpp), UTF-8 and
// UTF-16 copies (utf.cpp), links (files.cpp), waits and process ids (processes.cpp) and the
// loader's last text (libraries.cpp). Everything here lives in pal::os beside the operations of
// backend.h.
//
// Paths turn '\' into '/' going in and '/' into '\' coming out. Error codes are Windows codes
// (see map_errno). Handles: pal.unix.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/backend.h"
#include "platform/pal.unix.h"
#include "platform/text.h"

namespace pal::os {

// ---- errors (errors.cpp) ------------------------------------------------------------------------

constexpr std::uint32_t error_invalid_handle = 6;
constexpr std::uint32_t error_insufficient_buffer = 122;
constexpr std::uint32_t error_invalid_name = 123;
constexpr std::uint32_t error_proc_not_found = 127;
constexpr std::uint32_t error_dir_not_empty = 145;
constexpr std::uint32_t error_envvar_not_found = 203;
constexpr std::uint32_t error_filename_exced_range = 206;
constexpr std::uint32_t errno_code_base = 0x20000000;

// The Windows code of an errno value; one the launcher does not tell apart keeps its errno
// under errno_code_base.
std::uint32_t map_errno(int error);

// Sets the thread's last error to a Windows code, or to the code of an errno value.
void set_error(std::uint32_t code);
void set_errno_error(int error);

// After ENOENT: Windows says "path not found" (3) when the folder above is missing too.
std::uint32_t not_found_code(const char* path);

// set_errno_error, with ENOENT told apart by not_found_code.
void set_path_error(int error, const char* path);

// ---- text (utf.cpp) -----------------------------------------------------------------------------

// A heap UTF-8 copy of a UTF-16 text; with `path`, '\' becomes '/'. Null (error 8) when the
// heap is exhausted.
char* to_utf8(const char16_t* text, bool path);

// A heap UTF-16 copy of a UTF-8 text, its length in *units; with `path`, '/' becomes '\'.
char16_t* to_utf16(const char* text, bool path, std::size_t* units);

// Windows size semantics: the text and its terminator into buffer and its length back, or,
// when they do not fit, the size needed (terminator included) with nothing written.
std::uint32_t give_text(const char16_t* text, std::size_t n, char16_t* buffer, std::uint32_t size);

// give_text for a UTF-8 path; 0 when the heap is exhausted.
std::uint32_t give_path(const char* path, char16_t* buffer, std::uint32_t size);

// ---- files (files.cpp) --------------------------------------------------------------------------

// readlink into a heap text; null with the error set on failure.
char* read_link(const char* path);

// A heap "/proc/self/fd/N/..." form of a path below the directory that create_unpack_directory
// or check_private_directory opened, reaching it through that descriptor; null for other paths.
char* anchored_path(const char* name);

// ---- processes (processes.cpp) ------------------------------------------------------------------

// nanosleep for the whole time, signals or not.
void sleep_ms(std::uint32_t milliseconds);

// The id of the process that a process handle stands for; -1 for anything else or once closed.
// While the handle is open, a child's id cannot pass to another process: it is not reaped.
int process_id_of(handle process);

// ---- runtime (runtime.cpp) ----------------------------------------------------------------------

// Gives signal `number` its default action back, unblocks it on this thread and raises it: a
// signal that ends a process ends this one; one whose default is to be ignored returns.
void raise_with_default_action(int number);

// ---- libraries (libraries.cpp) ------------------------------------------------------------------

// The text of the last failed dlopen, for format_message(error_mod_not_found).
extern char module_error_text[1024];

}  // namespace pal::os

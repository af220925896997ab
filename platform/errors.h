// Failure reporting. Every operation here ends the process; none returns.
// A reported failure prints one fixed message and exits with status 2; an abnormal end goes
// through the runtime's abort and prints nothing.
#pragma once

#include <cstdint>

inline constexpr char msg_expand_spec[] = "Error, couldn't runtime expand spec '%ls'.\n";
inline constexpr char msg_signal_handler[] = "Error, failed to register signal handler.";
inline constexpr char msg_no_header[] = "Error, couldn't find attached data header.";
inline constexpr char msg_no_memory[] = "Error, couldn't allocate memory.";
inline constexpr char msg_decode[] = "Error, couldn't decode attached data.";
inline constexpr char msg_open_for_writing[] = "Error, failed to open '%ls' for writing.\n";
inline constexpr char msg_unpack_exists[] = "Error, unpack directory '%ls' already exists.\n";
inline constexpr char msg_unpack_create[] = "Error, couldn't create unpack directory '%ls'.\n";
inline constexpr char msg_not_private[] = "Error, unpack directory '%ls' is not private to this user.\n";
inline constexpr char msg_unpack_file[] = "Error, couldn't unpack file to target path.";
inline constexpr char msg_launch_child[] = "Error, couldn't launch child";
inline constexpr char msg_load_dll[] = "Error, load DLL.";
inline constexpr char msg_entry_point[] = "Error, DLL entry point not found.";
inline constexpr char msg_parent_unknown[] =
    "Error, couldn't identify the launcher process named by ORBALT_ONEFILE_PARENT.";

constexpr int failure_status = 2;

// Writes `message` and a line feed to standard output, then exits with status 2.
[[noreturn]] void fail(const char* message);

// Writes "message ([Error code] system text)" to standard error, then exits with status 2.
[[noreturn]] void fail_with_code(const char* message, std::uint32_t code);

// Writes "Error, failed to open 'path' for writing." to standard error, then exits with status 2.
[[noreturn]] void fail_open_for_writing(const char16_t* path);

// Writes `format` (one line with one %ls) to standard error with `path` in its place, then exits
// with status 2. The path (at most path_capacity units with its terminator) is shown in the form
// of the system's own paths (pal::application_path: natively with '/', on Windows as it is).
[[noreturn]] void fail_with_path(const char* format, const char16_t* path);

// Writes "Error, couldn't runtime expand spec 'template'." to standard error, then ends abnormally.
[[noreturn]] void fail_expansion(const char16_t* template_text);

// Ends the process at once through the runtime's abort; prints nothing.
[[noreturn]] void abnormal_end();

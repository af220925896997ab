// Errors on the POSIX side: Windows codes for the errno values the launcher tells apart, the
// thread's last error, and the message texts of format_message.
#include "posix.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

namespace pal::os {
namespace {

// Each thread has its own value, and a successful operation does not clear it, so it means
// something only right after a failure.
thread_local std::uint32_t last_error = 0;

// The table is searched in both directions and the first match wins, so the order of rows with the
// same code matters: EPERM becomes error_access_denied, which turns back into EACCES, the earlier
// row.
struct code_pair {
    std::uint32_t code;
    int error;
};

// Windows codes for the conditions the launcher tells apart; everything else keeps its errno
// under errno_code_base.
constexpr code_pair code_table[] = {
    {error_already_exists, EEXIST},   {error_file_not_found, ENOENT},
    {error_path_not_found, ENOTDIR},  {error_access_denied, EACCES},
    {error_access_denied, EPERM},     {error_access_denied, EISDIR},
    {error_disk_full, ENOSPC},        {error_not_enough_memory, ENOMEM},
    {error_invalid_parameter, EINVAL}, {error_invalid_handle, EBADF},
    {error_filename_exced_range, ENAMETOOLONG}, {error_dir_not_empty, ENOTEMPTY},
};

// Reverse of map_errno for the message lookup; -1 means that no errno belongs to the code.
int unmap_code(std::uint32_t code) {
    if (code & errno_code_base) return static_cast<int>(code & ~errno_code_base);
    for (const code_pair& pair : code_table)
        if (pair.code == code) return pair.error;
    return -1;
}

}  // namespace

std::uint32_t map_errno(int error) {
    for (const code_pair& pair : code_table)
        if (pair.error == error) return pair.code;
    // The errno stays in the low bits, so unmap_code gets it back by clearing the base: EIO (5)
    // becomes errno_code_base | 5 and then 5 again.
    return errno_code_base | static_cast<std::uint32_t>(error);
}

void set_error(std::uint32_t code) { last_error = code; }

void set_errno_error(int error) { last_error = map_errno(error); }

// After ENOENT: Windows says "path not found" (3) when the folder above is missing too.
std::uint32_t not_found_code(const char* path) {
    const char* slash = std::strrchr(path, '/');
    // With no slash, or only the leading one, the folder above is the current directory or the
    // root, so only the file itself is reported missing.
    if (!slash || slash == path) return error_file_not_found;
    std::size_t n = static_cast<std::size_t>(slash - path);
    char* parent = static_cast<char*>(std::malloc(n + 1));
    if (!parent) return error_file_not_found;
    std::memcpy(parent, path, n);
    parent[n] = 0;
    struct stat st;
    // stat follows links here, so a link to a directory counts as an existing folder. For "/x/y/z"
    // the folder tested is "/x/y"; if it is a plain file, the answer is error_path_not_found.
    bool there = stat(parent, &st) == 0 && S_ISDIR(st.st_mode);
    std::free(parent);
    return there ? error_file_not_found : error_path_not_found;
}

void set_path_error(int error, const char* path) {
    if (error == ENOENT) set_error(not_found_code(path));
    else set_errno_error(error);
}

void set_last_error(std::uint32_t code) { set_error(code); }

std::uint32_t get_last_error() { return last_error; }

std::uint32_t format_message(std::uint32_t flags, std::uint32_t code, std::uint32_t language, char** text) {
    (void)flags;
    (void)language;
    if (!text) {
        set_error(error_invalid_parameter);
        return 0;
    }
    const char* message = nullptr;
    // The text kept in module_error_text wins over the general sentence when there is one.
    if (code == error_mod_not_found) message = module_error_text[0] ? module_error_text : "The specified module could not be found.";
    else if (code == error_proc_not_found) message = "The specified procedure could not be found.";
    else if (code == 0) message = "The operation completed successfully.";
    else if (int error = unmap_code(code); error > 0) message = std::strerror(error);
    if (!message) {
        set_error(317);   // ERROR_MR_MID_NOT_FOUND
        return 0;
    }
    std::size_t n = std::strlen(message);
    // Room for the text, CR, LF and the terminating zero, which the second memcpy brings along. A
    // message of 5 characters takes 8 bytes and returns 7, as the zero is not counted. `*text` is
    // written only on success and receives this malloc block.
    char* copy = static_cast<char*>(std::malloc(n + 3));
    if (!copy) {
        set_error(error_not_enough_memory);
        return 0;
    }
    std::memcpy(copy, message, n);
    std::memcpy(copy + n, "\r\n", 3);
    *text = copy;
    return static_cast<std::uint32_t>(n + 2);
}

}  // namespace pal::os

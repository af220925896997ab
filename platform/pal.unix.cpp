// The platform layer on Linux: the Windows contract of pal.h emulated with POSIX services.
// Text is UTF-16 at the boundary and UTF-8 below it; paths turn '\' into '/' going in and '/'
// into '\' coming out. Error codes are Windows codes (see map_errno). Handles: pal.unix.h.
#include "pal.unix.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "pal_seam.h"
#include "text.h"

// Gives callers Windows-shaped calls for processes, files, folders, environment, modules and
// console events, carried out by POSIX calls. A typical public function first passes through
// injected(), which counts the call and may force a failure, then converts its text, makes the
// system call and leaves a mapped code in the thread's last_error for get_last_error. A handle
// value holds one of two things, told apart by its low bit: an even value encodes a file
// descriptor, an odd one points to a process_record. Records are never freed, so a closed process
// handle is still recognised and refused. Signals reach the registered console handlers through a
// pipe and a detached thread, so handler code does not run in signal context.
extern char** environ;

namespace pal {
namespace {

// ---- errors ---------------------------------------------------------------------------------------

thread_local std::uint32_t last_error = 0;

constexpr std::uint32_t error_invalid_handle = 6;
constexpr std::uint32_t error_invalid_parameter = 87;
constexpr std::uint32_t error_insufficient_buffer = 122;
constexpr std::uint32_t error_invalid_name = 123;
constexpr std::uint32_t error_proc_not_found = 127;
constexpr std::uint32_t error_dir_not_empty = 145;
constexpr std::uint32_t error_envvar_not_found = 203;
constexpr std::uint32_t error_filename_exced_range = 206;
// One high bit that marks a code as a wrapped errno. The named codes above stay far below it, so
// testing this bit is enough to tell the two kinds apart.
constexpr std::uint32_t errno_code_base = 0x20000000;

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

// An errno without a row keeps its value below the marker bit: EPIPE (32) becomes 0x20000020,
// which unmap_code turns back into 32.
std::uint32_t map_errno(int error) {
    for (const code_pair& pair : code_table)
        if (pair.error == error) return pair.code;
    return errno_code_base | static_cast<std::uint32_t>(error);
}

// Reverses map_errno for format_message. Where several errno values share a code the first row
// wins, so EPERM becomes error_access_denied and comes back as EACCES. The result is -1 for a code
// with no errno behind it, and format_message then finds no text.
int unmap_code(std::uint32_t code) {
    if (code & errno_code_base) return static_cast<int>(code & ~errno_code_base);
    for (const code_pair& pair : code_table)
        if (pair.code == code) return pair.error;
    return -1;
}

void set_error(std::uint32_t code) { last_error = code; }

// Counts the call of `which`; when the seam injects an error, sets it as the last error and
// returns true, and the caller returns its failure value.
bool injected(op which) {
    std::uint32_t error = seam::enter(which);
    if (error == 0) return false;
    set_error(error);
    return true;
}
// Takes the errno value as an argument because pthread_create and posix_spawn return their error
// instead of storing it in errno.
void set_errno_error(int error) { last_error = map_errno(error); }

// The text of the last failed dlopen, for format_message(error_mod_not_found).
char module_error_text[1024];

// ---- text -----------------------------------------------------------------------------------------

// One code point from UTF-16; lone surrogates give U+FFFD.
char32_t next_utf16(const char16_t*& s) {
    // Reads one unit unconditionally, so the caller must stop at the terminator before calling, as
    // the loop in to_utf8 does.
    char32_t c = *s++;
    if (c >= 0xD800 && c <= 0xDBFF) {
        // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        // Looking at *s stays inside the text, because a high surrogate in last place is followed
        // by the terminator, which is no low surrogate.
        if (*s >= 0xDC00 && *s <= 0xDFFF) return 0x10000 + ((c - 0xD800) << 10) + (*s++ - 0xDC00);
        // The unit after a lone high surrogate is not consumed; the next call decodes it on its
        // own.
        return 0xFFFD;
    }
    if (c >= 0xDC00 && c <= 0xDFFF) return 0xFFFD;
    return c;
}

// One code point from UTF-8; every byte that starts no valid sequence gives U+FFFD.
char32_t next_utf8(const unsigned char*& s) {
    unsigned char b = *s++;
    if (b < 0x80) return b;
    // The count of continuation bytes follows from the lead byte: C2 to DF take one, E0 to EF two,
    // F0 to F4 three. The bytes 80 to C1 and F5 to FF begin no valid sequence; C0 and C1 could
    // encode nothing but values below 0x80, which have a one-byte form.
    int extra = b >= 0xF0 && b <= 0xF4 ? 3 : b >= 0xE0 ? (b < 0xF0 ? 2 : -1) : b >= 0xC2 ? 1 : -1;
    if (extra < 0) return 0xFFFD;
    // The shifted mask keeps the payload bits of the lead byte: 0x1F for two-byte sequences, 0x0F
    // for three and 0x07 for four.
    char32_t c = b & (0x3F >> extra);
    for (int i = 0; i < extra; ++i) {
        // s has moved past the lead byte alone at this point, so decoding resumes right after it.
        // The terminator is no continuation byte either, so a sequence cut off by the end of the
        // text stops here and nothing beyond the end is read.
        if ((s[i] & 0xC0) != 0x80) return 0xFFFD;
        c = (c << 6) | (s[i] & 0x3F);
    }
    // Refuses overlong forms, encoded surrogates and values above 0x10FFFF. For example E0 80 AF
    // decodes to 0x2F, which is below 0x800 and therefore gives U+FFFD instead of a slash.
    // Two-byte sequences need no such test, since the lead bytes C0 and C1 were already refused.
    if ((extra == 2 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) ||
        (extra == 3 && (c < 0x10000 || c > 0x10FFFF)))
        return 0xFFFD;
    s += extra;
    return c;
}

std::size_t units_of(const char16_t* text) {
    std::size_t n = 0;
    while (text[n]) ++n;
    return n;
}

// A heap UTF-8 copy of a UTF-16 text; with `path`, '\' becomes '/'. Null (error 8) when the
// heap is exhausted.
char* to_utf8(const char16_t* text, bool path) {
    // Three bytes per unit is the upper bound: a unit below 0x10000 or a replaced surrogate takes
    // at most three, and a pair takes four bytes for its two units. The writes below rely on this
    // and check no limit.
    char* out = static_cast<char*>(std::malloc(units_of(text) * 3 + 1));
    if (!out) {
        set_error(error_not_enough_memory);
        return nullptr;
    }
    char* d = out;
    while (*text) {
        char32_t c = next_utf16(text);
        if (path && c == u'\\') c = u'/';
        if (c < 0x80) {
            *d++ = static_cast<char>(c);
        } else if (c < 0x800) {
            *d++ = static_cast<char>(0xC0 | (c >> 6));
            *d++ = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *d++ = static_cast<char>(0xE0 | (c >> 12));
            *d++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *d++ = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            *d++ = static_cast<char>(0xF0 | (c >> 18));
            *d++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            *d++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *d++ = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    *d = 0;
    return out;
}

// A heap UTF-16 copy of a UTF-8 text, its length in *units; with `path`, '/' becomes '\'.
char16_t* to_utf16(const char* text, bool path, std::size_t* units) {
    std::size_t bytes = std::strlen(text);
    // A UTF-8 text never needs more units than it has bytes: a four-byte sequence gives two units,
    // a bad byte gives one. The extra unit is for the terminator.
    auto* out = static_cast<char16_t*>(std::malloc((bytes + 1) * sizeof(char16_t)));
    if (!out) {
        set_error(error_not_enough_memory);
        return nullptr;
    }
    auto* s = reinterpret_cast<const unsigned char*>(text);
    char16_t* d = out;
    while (*s) {
        char32_t c = next_utf8(s);
        if (path && c == U'/') c = U'\\';
        if (c >= 0x10000) {
            *d++ = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            *d++ = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            *d++ = static_cast<char16_t>(c);
        }
    }
    *d = 0;
    if (units) *units = static_cast<std::size_t>(d - out);
    return out;
}

// Windows size semantics: the text and its terminator into buffer and its length back, or,
// when they do not fit, the size needed (terminator included) with nothing written.
std::uint32_t give_text(const char16_t* text, std::size_t n, char16_t* buffer, std::uint32_t size) {
    // With a buffer given, the caller can compare the result with size: a text of 5 units returns
    // 5 for size 6, but 6 for size 5. A result below size means the text was written. Size 0 falls
    // in here too, because n + 1 is at least 1.
    if (!buffer || n + 1 > size) return n + 1 > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(n + 1);
    std::memcpy(buffer, text, n * sizeof(char16_t));
    buffer[n] = 0;
    return static_cast<std::uint32_t>(n);
}

// give_text for a UTF-8 path; 0 when the heap is exhausted.
std::uint32_t give_path(const char* path, char16_t* buffer, std::uint32_t size) {
    std::size_t n = 0;
    // The length from to_utf16 is counted in UTF-16 units, so the size reported by give_text
    // matches the caller's buffer and not the UTF-8 length.
    char16_t* wide = to_utf16(path, true, &n);
    if (!wide) return 0;
    std::uint32_t result = give_text(wide, n, buffer, size);
    std::free(wide);
    return result;
}

// readlink into a heap text; null with the error set on failure.
char* read_link(const char* path) {
    // Retries with a doubled buffer, since the length of a link target is not known beforehand.
    // The caller owns the returned text and releases it with std::free.
    for (std::size_t capacity = 256;; capacity *= 2) {
        char* out = static_cast<char*>(std::malloc(capacity));
        if (!out) {
            set_error(error_not_enough_memory);
            return nullptr;
        }
        ssize_t n = readlink(path, out, capacity);
        if (n < 0) {
            // errno is read before std::free, which may change it.
            set_errno_error(errno);
            std::free(out);
            return nullptr;
        }
        // readlink writes no terminator and does not report truncation. A result that fills the
        // buffer may have been cut, so only a shorter one is accepted, and that also leaves room
        // for the 0.
        if (static_cast<std::size_t>(n) < capacity) {
            out[n] = 0;
            return out;
        }
        std::free(out);
        // Ends the doubling: the last size tried is 2 MiB, because 1 MiB itself does not yet
        // exceed the limit.
        if (capacity > (1u << 20)) {
            set_error(error_filename_exced_range);
            return nullptr;
        }
    }
}

// After ENOENT: Windows says "path not found" (3) when the folder above is missing too.
std::uint32_t not_found_code(const char* path) {
    const char* slash = std::strrchr(path, '/');
    // A bare name, or a name directly below the root, has no separate folder to look at.
    if (!slash || slash == path) return error_file_not_found;
    std::size_t n = static_cast<std::size_t>(slash - path);
    char* parent = static_cast<char*>(std::malloc(n + 1));
    // When the heap is exhausted the plain code is kept, so the caller still learns that the file
    // is missing.
    if (!parent) return error_file_not_found;
    std::memcpy(parent, path, n);
    parent[n] = 0;
    struct stat st;
    // A parent that exists but is no directory counts as missing too. With /a/b/c and no /a/b, the
    // result is error_path_not_found.
    bool there = stat(parent, &st) == 0 && S_ISDIR(st.st_mode);
    std::free(parent);
    return there ? error_file_not_found : error_path_not_found;
}

// Takes the path in its UTF-8 form with '/', because not_found_code may look at the folder above
// it. Everything but ENOENT goes straight through map_errno.
void set_path_error(int error, const char* path) {
    if (error == ENOENT) set_error(not_found_code(path));
    else set_errno_error(error);
}

// ---- handles --------------------------------------------------------------------------------------

constexpr std::uint32_t process_magic = 0x50524F43;

// One started or opened process, shared by the calls that use its handle. It is never freed:
// close_handle sets closed and closes pidfd, after which pidfd is stale, so users of a handle must
// test closed before touching it. The fields below pidfd that change later are atomic because
// several threads may use one handle.
struct process_record {
    std::uint32_t magic;
    pid_t pid;
    int pidfd;                             // -1 where pidfd_open is missing
    bool own_child;                        // waitid works on it
    std::atomic<bool> closed;
    std::atomic<bool> terminated;          // terminate_process sent SIGKILL
    std::atomic<std::uint32_t> terminate_code;
    process_record* next;                  // every record stays listed, closed ones included
};

std::atomic<process_record*> all_records{nullptr};

// Returns null for values that are not process handles, but it does not look at closed; each
// caller tests that itself.
process_record* record_of(handle object) {
    auto bits = reinterpret_cast<std::uintptr_t>(object);
    // These tests must come before the record is read: null, the invalid value and even values
    // (file descriptors) do not point to a record.
    if (!object || object == invalid_handle() || !(bits & 1)) return nullptr;
    auto* record = reinterpret_cast<process_record*>(bits & ~std::uintptr_t{1});
    return record->magic == process_magic ? record : nullptr;
}

handle handle_of(process_record* record) {
    // malloc aligns a record well beyond two bytes, so bit 0 of its address is free to mark the
    // value as a process handle.
    return reinterpret_cast<handle>(reinterpret_cast<std::uintptr_t>(record) | 1);
}

// A pidfd keeps referring to the same process even if its number is reused. The result is -1 when
// the headers lack the call number or the kernel refuses, and the users of the record then fall
// back to the pid.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    long fd = syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) return static_cast<int>(fd);
#endif
    (void)pid;
    return -1;
}

// Returns null without setting an error when the heap is exhausted; both callers set it. A missing
// pidfd is not a failure.
process_record* new_record(pid_t pid, bool own_child) {
    void* block = std::malloc(sizeof(process_record));
    if (!block) return nullptr;
    auto* record = new (block) process_record{};
    record->magic = process_magic;
    record->pid = pid;
    record->pidfd = open_pidfd(pid);
    record->own_child = own_child;
    record->next = all_records.load();
    // A lock-free push: when another thread has changed the head, compare_exchange_weak stores the
    // new head in record->next, so the loop needs no body. Nothing is ever taken off the list.
    while (!all_records.compare_exchange_weak(record->next, record)) {
    }
    return record;
}

// The state letter of /proc/<pid>/stat, 0 when there is no such process.
char process_state(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* file = std::fopen(path, "re");
    if (!file) return 0;
    char text[512];
    std::size_t n = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[n] = 0;
    // The program name stands in parentheses and may itself contain blanks and ')', so the search
    // runs from the end. In "12 (a) b) S 1" the last ')' is followed by a blank and the state S.
    const char* close = std::strrchr(text, ')');
    return close && close[1] == ' ' ? close[2] : 0;
}

// unknown means the query itself failed, with the last error already set; it must not be taken for
// either of the other two.
enum class run_state { running, exited, unknown };

// Whether the process has ended, and with which Windows-style exit code.
run_state query_process(process_record* record, std::uint32_t* code) {
    // A child is queried with waitid, the one path here that yields an exit code. The other two
    // paths can tell just whether the process has ended, and leave *code alone.
    if (record->own_child) {
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        // WNOWAIT leaves the ended child waitable, so the question can be asked repeatedly and the
        // pid stays reserved until close_handle reaps it. WNOHANG keeps the call from blocking.
        if (waitid(P_PID, static_cast<id_t>(record->pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            set_errno_error(errno);
            return run_state::unknown;
        }
        // With WNOHANG, waitid also returns 0 when the child has not ended; si_pid still being 0
        // is the sign of that.
        if (info.si_pid == 0) return run_state::running;
        // An ordinary exit passes its status on. A SIGKILL that follows terminate_process reports
        // the code given there, and other signals give 128 plus their number, so signal 11 becomes
        // 139.
        if (info.si_code == CLD_EXITED) {
            *code = static_cast<std::uint32_t>(info.si_status);
        } else if (info.si_status == SIGKILL && record->terminated.load()) {
            *code = record->terminate_code.load();
        } else {
            *code = 128 + static_cast<std::uint32_t>(info.si_status);
        }
        return run_state::exited;
    }
    // A pidfd becomes readable when its process ends, so a poll with timeout 0 answers without
    // waiting.
    if (record->pidfd >= 0) {
        pollfd p{record->pidfd, POLLIN, 0};
        int n = poll(&p, 1, 0);
        if (n < 0) {
            set_errno_error(errno);
            return run_state::unknown;
        }
        return n == 0 ? run_state::running : run_state::exited;
    }
    char state = process_state(record->pid);
    // A zombie (Z) or dead (X) process has ended although its /proc entry may still exist.
    return state == 0 || state == 'Z' || state == 'X' ? run_state::exited : run_state::running;
}

// Used for deadlines, because CLOCK_MONOTONIC does not jump when the system time is set.
std::int64_t monotonic_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void sleep_ms(std::uint32_t milliseconds) {
    timespec left{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>(milliseconds % 1000) * 1000000L};
    // nanosleep stores the unslept rest in left when a signal interrupts it, so the loop continues
    // with that rest instead of starting over. For 1500 ms it starts with 1 second and 500000000
    // nanoseconds.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// ---- command line ---------------------------------------------------------------------------------

int saved_argc = -1;
// Either the caller's vector from pal_unix_set_arguments, which is borrowed, or one built by
// process_arguments. It counts as set once saved_argc is no longer -1.
char** saved_argv = nullptr;
// Built on the first get_command_line and kept, so later calls return the same pointer until
// pal_unix_set_arguments drops it.
char16_t* command_line_text = nullptr;

// Appends one argument quoted so that command_line_to_argv gives it back unchanged.
void quote_argument(char16_t*& d, const char16_t* arg, bool first) {
    // An empty argument must be quoted, or it would vanish between the blanks. Backslashes alone
    // need no quoting, because they have a special meaning only before a quote.
    bool plain = *arg != 0;
    for (const char16_t* s = arg; *s; ++s)
        if (*s == u' ' || *s == u'\t' || *s == u'\n' || *s == u'\v' || *s == u'"') plain = false;
    if (plain) {
        while (*arg) *d++ = *arg++;
        return;
    }
    *d++ = u'"';
    if (first) {   // argument 0 has no escapes: it ends at the next quote, which it cannot hold
        for (; *arg; ++arg)
            if (*arg != u'"') *d++ = *arg;
        *d++ = u'"';
        return;
    }
    // Backslashes are collected as a run, since how many must be written depends on what follows
    // the run.
    for (const char16_t* s = arg;; ++s) {
        std::size_t backslashes = 0;
        while (*s == u'\\') {
            ++s;
            ++backslashes;
        }
        if (*s == 0) {
            for (std::size_t i = 0; i < backslashes * 2; ++i) *d++ = u'\\';
            break;
        }
        if (*s == u'"') {
            // Twice the run plus one: the parser halves the even part and reads the odd backslash
            // with the quote as a literal quote. One backslash and a quote become three
            // backslashes and a quote.
            for (std::size_t i = 0; i < backslashes * 2 + 1; ++i) *d++ = u'\\';
        } else {
            // Before an ordinary character backslashes stand for themselves and are copied one for
            // one.
            for (std::size_t i = 0; i < backslashes; ++i) *d++ = u'\\';
        }
        *d++ = *s;
    }
    *d++ = u'"';
}

// The argument vector of this process: the saved one, else /proc/self/cmdline (NUL-separated
// into a static heap block). Returns the count; -1 on failure.
int process_arguments(char*** argv_out) {
    // The vector is found once and then reused, including the one read from /proc below.
    if (saved_argc >= 0) {
        *argv_out = saved_argv;
        return saved_argc;
    }
    FILE* file = std::fopen("/proc/self/cmdline", "re");
    if (!file) return -1;
    std::size_t capacity = 4096, size = 0;
    char* data = static_cast<char*>(std::malloc(capacity + 1));
    while (data) {
        size += std::fread(data + size, 1, capacity - size, file);
        // A read that does not fill the buffer has reached the end of the file. A full buffer may
        // mean more text, so it is doubled and reading continues at size.
        if (size < capacity) break;
        capacity *= 2;
        char* grown = static_cast<char*>(std::realloc(data, capacity + 1));
        if (!grown) std::free(data);
        data = grown;
    }
    std::fclose(file);
    if (!data) return -1;
    data[size] = 0;
    int count = 0;
    // Each NUL ends one argument, empty ones included; a last piece without a NUL is counted
    // below. The five bytes "a", NUL, NUL, "b", NUL give three arguments: a, an empty one and b.
    for (std::size_t i = 0; i < size; ++i)
        if (data[i] == 0) ++count;
    if (size > 0 && data[size - 1] != 0) ++count;
    auto** argv = static_cast<char**>(std::malloc((count + 1) * sizeof(char*)));
    if (!argv) return -1;
    int k = 0;
    // The entries point into data, so data must stay allocated as long as the vector does. The
    // terminator at data[size] stops strlen in an unterminated last piece.
    for (std::size_t i = 0; i < size && k < count; i += std::strlen(data + i) + 1) argv[k++] = data + i;
    argv[k] = nullptr;
    saved_argc = count;
    saved_argv = argv;
    *argv_out = argv;
    return count;
}

// Joins the arguments into one Windows-style line, the reverse of command_line_to_argv. Returns
// null on failure; the result is a heap block that becomes the cached command_line_text.
char16_t* build_command_line() {
    char** argv = nullptr;
    int argc = process_arguments(&argv);
    if (argc < 0) return nullptr;
    std::size_t bound = 1;
    // The bound per argument: quoting at most doubles its units, and two quotes and a blank come
    // on top, so 2n + 3 fits in 2n + 4. quote_argument relies on this and checks no limit. The
    // initial 1 is for the terminator.
    for (int i = 0; i < argc; ++i) bound += 2 * std::strlen(argv[i]) + 4;
    auto* line = static_cast<char16_t*>(std::malloc(bound * sizeof(char16_t)));
    if (!line) return nullptr;
    char16_t* d = line;
    for (int i = 0; i < argc; ++i) {
        char16_t* wide = to_utf16(argv[i], false, nullptr);
        if (!wide) {
            std::free(line);
            return nullptr;
        }
        if (i > 0) *d++ = u' ';
        // The first argument is quoted by other rules, because the parser reads the program name
        // without escapes.
        quote_argument(d, wide, i == 0);
        std::free(wide);
    }
    *d = 0;
    return line;
}

// ---- console control events -----------------------------------------------------------------------

constexpr int handler_slots = 16;
// Filled from slot 0 upwards without gaps, oldest first. Changes are made under handler_lock,
// while dispatch_signals reads without it; that is why the slots are atomic.
std::atomic<console_handler> handlers[handler_slots];
// Guards changes to handlers and the start of the dispatcher. It is not held while a handler runs,
// so a handler may itself add or remove handlers without a deadlock.
pthread_mutex_t handler_lock = PTHREAD_MUTEX_INITIALIZER;
bool dispatcher_started = false;
// The signal handler writes signal numbers to [1] and the dispatcher thread reads them from [0].
int signal_pipe[2] = {-1, -1};
constexpr int handled_signals[] = {SIGINT, SIGHUP, SIGTERM};

// Runs in signal context, where few functions are allowed; write is one of them. It passes the
// number on as one byte and restores errno, so the interrupted code does not see it change.
void on_signal(int signal_number) {
    int saved = errno;
    unsigned char byte = static_cast<unsigned char>(signal_number);
    ssize_t ignored = write(signal_pipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

std::uint32_t event_of(int signal_number) {
    if (signal_number == SIGINT) return ctrl_c_event;
    if (signal_number == SIGHUP) return ctrl_close_event;
    return ctrl_shutdown_event;
}

// Calls the handlers, newest first, until one takes the event; when none does, the signal's
// default action ends the process, as Windows ends it after its handlers.
void* dispatch_signals(void*) {
    // Runs for the life of the process on its own thread, so handlers are called as ordinary code
    // and may lock or allocate. They are also called one event at a time.
    for (;;) {
        unsigned char byte = 0;
        ssize_t n = read(signal_pipe[0], &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        // Reached when the pipe fails or is closed; the thread then ends.
        if (n != 1) return nullptr;
        int signal_number = byte;
        bool handled = false;
        for (int i = handler_slots - 1; i >= 0 && !handled; --i) {
            // Loaded once into a local, because another thread may clear the slot between the test
            // and the call.
            console_handler routine = handlers[i].load();
            if (routine && routine(event_of(signal_number)) != 0) handled = true;
        }
        if (!handled) {
            struct sigaction action;
            std::memset(&action, 0, sizeof action);
            action.sa_handler = SIG_DFL;
            sigemptyset(&action.sa_mask);
            // The default action must be back in place before the signal is sent again; otherwise
            // on_signal would catch it and the event would circle through the pipe.
            sigaction(signal_number, &action, nullptr);
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, signal_number);
            // This thread may have inherited a mask that blocks the signal, which would leave the
            // one sent below pending.
            pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
            // Ending by the signal itself, rather than by exit, lets the parent process see which
            // signal ended this one.
            kill(getpid(), signal_number);
        }
    }
}

// Called with handler_lock held, which protects dispatcher_started. The order matters: the pipe
// exists and the thread has been created before on_signal is installed, since on_signal needs the
// write end.
bool start_dispatcher() {
    if (dispatcher_started) return true;
    if (pipe2(signal_pipe, O_CLOEXEC) != 0) {
        set_errno_error(errno);
        return false;
    }
    // With a full pipe a blocking write would hang the interrupted thread inside its signal
    // handler; a non-blocking one drops the event instead.
    fcntl(signal_pipe[1], F_SETFL, O_NONBLOCK);
    pthread_t thread;
    if (int error = pthread_create(&thread, nullptr, dispatch_signals, nullptr); error != 0) {
        close(signal_pipe[0]);
        close(signal_pipe[1]);
        // Resets the pair so that a later call can start again from nothing; dispatcher_started is
        // still false.
        signal_pipe[0] = signal_pipe[1] = -1;
        set_errno_error(error);
        return false;
    }
    pthread_detach(thread);
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal_number : handled_signals) {
        // A signal ignored from the start stays ignored (nohup, a shell's background job), as
        // Windows calls no handler for Ctrl+C in a process started with Ctrl+C turned off.
        struct sigaction inherited;
        if (sigaction(signal_number, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
        sigaction(signal_number, &action, nullptr);
    }
    dispatcher_started = true;
    return true;
}

// ---- the kernel32 stand-in ------------------------------------------------------------------------

char kernel32_pseudo_module;

// Reached only through get_proc_address on the kernel32 pseudo module. The last parameter, the
// flags, is ignored. The result follows give_text, so a small buffer yields the size needed.
std::uint32_t final_path_name(handle file, char16_t* buffer, std::uint32_t size, std::uint32_t) {
    if (injected(op::get_final_path_name)) return 0;
    int fd = pal_unix_handle_fd(file);
    if (fd < 0) {
        set_error(error_invalid_handle);
        return 0;
    }
    char link[64];
    // The kernel shows each open descriptor as a link to its file, so reading the link gives the
    // path the file is open under.
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char* target = read_link(link);
    if (!target) return 0;
    std::uint32_t n = give_path(target, buffer, size);
    std::free(target);
    return n;
}

// ---- removal --------------------------------------------------------------------------------------

thread_local bool removal_failed = false;

// nftw calls this for each entry, folders after their contents. An unreadable folder is still
// tried with rmdir, which succeeds when it is empty. Failures go into removal_failed, because nftw
// has no parameter for user data.
int remove_entry(const char* path, const struct stat*, int type, FTW*) {
    int result = type == FTW_DP || type == FTW_DNR ? rmdir(path) : unlink(path);
    if (result != 0) removal_failed = true;
    // Returning 0 keeps the walk going, so one entry that cannot be removed does not save the
    // rest.
    return 0;
}

// Removes a file, a link or a whole folder tree; false when something is left behind or the path
// does not exist.
bool remove_tree(const char* path) {
    struct stat st;
    // lstat does not follow links, so a link to a folder is unlinked as an entry and the folder it
    // points to is untouched.
    if (lstat(path, &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) return unlink(path) == 0;
    removal_failed = false;
    // FTW_DEPTH visits contents before their folder, without which rmdir would find the folder
    // full. FTW_PHYS keeps the walk from leaving the tree through links. At most 16 folders are
    // held open at once.
    if (nftw(path, remove_entry, 16, FTW_DEPTH | FTW_PHYS) != 0) return false;
    return !removal_failed;
}

// ---- folders --------------------------------------------------------------------------------------

// The home folder: HOME, else the password entry.
const char* home_folder() {
    // An empty HOME counts as unset. The result is not owned by the caller: it points into the
    // environment or into the static entry of getpwuid, so it has to be used before either
    // changes.
    const char* home = std::getenv("HOME");
    if (home && *home) return home;
    passwd* entry = getpwuid(getuid());
    return entry && entry->pw_dir ? entry->pw_dir : nullptr;
}

// A folder text into the max_path buffer of sh_get_folder_path, trailing separators removed.
std::int32_t give_folder(const char16_t* folder, char16_t* buffer) {
    std::size_t n = units_of(folder);
    while (n > 1 && (folder[n - 1] == u'\\' || folder[n - 1] == u'/')) --n;
    // The n units and the terminator must fit in max_path units, so max_path - 1 is the longest
    // folder accepted. The root keeps its single separator, because the trimming stops at one
    // unit.
    if (n == 0 || n >= max_path) return static_cast<std::int32_t>(0x80004005);   // E_FAIL
    for (std::size_t i = 0; i < n; ++i) buffer[i] = folder[i] == u'/' ? u'\\' : folder[i];
    buffer[n] = 0;
    return s_ok;
}

// Joins folder and below without adding a separator, so below must bring its own, as "/.cache"
// does; null means nothing to add.
std::int32_t give_folder_utf8(const char* folder, const char* below, char16_t* buffer) {
    std::size_t a = std::strlen(folder), b = below ? std::strlen(below) : 0;
    char* joined = static_cast<char*>(std::malloc(a + b + 1));
    if (!joined) return static_cast<std::int32_t>(0x8007000E);   // E_OUTOFMEMORY
    std::memcpy(joined, folder, a);
    if (b) std::memcpy(joined + a, below, b);
    joined[a + b] = 0;
    char16_t* wide = to_utf16(joined, true, nullptr);
    std::free(joined);
    if (!wide) return static_cast<std::int32_t>(0x8007000E);
    std::int32_t result = give_folder(wide, buffer);
    std::free(wide);
    return result;
}

// Puts a small Windows code into the HRESULT form: 5 becomes 0x80070005. A value above 0xFFFF is
// passed on as it is, so an injected HRESULT is not wrapped a second time.
std::int32_t hresult_of(std::uint32_t error) {
    return static_cast<std::int32_t>(error <= 0xFFFF ? 0x80070000u | error : error);
}

}  // namespace

// ---- process identity and start ---------------------------------------------------------------

std::uint32_t get_current_process_id() {
    if (injected(op::get_current_process_id)) return 0;
    // A fixed value from the seam replaces the real one, here as in the clock functions below.
    if (values().has_process_id) return values().process_id;
    return static_cast<std::uint32_t>(getpid());
}

const char16_t* get_command_line() {
    if (injected(op::get_command_line)) return nullptr;
    // Without a lock, so the first call must not race with another one. The text stays owned by
    // this code; callers must not free it.
    if (!command_line_text) command_line_text = build_command_line();
    if (!command_line_text) set_error(error_not_enough_memory);
    return command_line_text;
}

// Returns one heap block holding both the pointers and the texts, so a single free of the result
// releases everything.
char16_t** command_line_to_argv(const char16_t* command_line, int* count) {
    if (injected(op::command_line_to_argv)) return nullptr;
    if (!command_line || !count) {
        set_error(error_invalid_parameter);
        return nullptr;
    }
    char16_t own_path[path_capacity];
    if (*command_line == 0) {   // an empty line stands for the own executable
        // Goes through the public function, so this call is counted by the seam and can be made to
        // fail there as well.
        std::uint32_t n = get_module_file_name(own_path, path_capacity);
        if (n == 0 || n >= path_capacity) return nullptr;
        command_line = own_path;
    }
    std::size_t length = units_of(command_line);
    // Arguments after the first need at least one unit and a blank between them, so there are at
    // most length / 2 + 1, and the null entry makes it length / 2 + 2. The line " a b" of length 4
    // gives an empty program name, a and b: three entries and the null in four slots.
    std::size_t slots = length / 2 + 2;
    auto* block = static_cast<char*>(
        std::malloc(slots * sizeof(char16_t*) + (length + slots + 1) * sizeof(char16_t)));
    if (!block) {
        set_error(error_not_enough_memory);
        return nullptr;
    }
    auto** argv = reinterpret_cast<char16_t**>(block);
    // The texts follow the pointers, which keeps the pointers aligned. Parsing never writes more
    // units than it reads, apart from the terminators, for which slots + 1 extra units were
    // reserved.
    auto* d = reinterpret_cast<char16_t*>(block + slots * sizeof(char16_t*));
    const char16_t* s = command_line;
    int argc = 0;

    // Argument 0, the program: up to the next quote when quoted, else up to the first blank;
    // backslashes are plain characters.
    argv[argc++] = d;
    if (*s == u'"') {
        ++s;
        while (*s && *s != u'"') *d++ = *s++;
        if (*s == u'"') ++s;
    } else {
        while (*s && *s != u' ' && *s != u'\t') *d++ = *s++;
    }
    *d++ = 0;
    while (*s == u' ' || *s == u'\t') ++s;

    // The others: 2n backslashes and a quote give n backslashes and toggle quoting; 2n + 1 give n
    // and a literal quote; two quotes inside quotes give a literal quote and end the quoting.
    if (*s) {
        argv[argc++] = d;
        int quotes = 0;
        std::size_t backslashes = 0;
        while (*s) {
            // A blank separates arguments only outside quotes; inside them it falls through to the
            // last branch and is copied.
            if ((*s == u' ' || *s == u'\t') && quotes == 0) {
                *d++ = 0;
                while (*s == u' ' || *s == u'\t') ++s;
                // Blanks at the end of the line start no further argument.
                if (*s) argv[argc++] = d;
                backslashes = 0;
            } else if (*s == u'\\') {
                *d++ = *s++;
                ++backslashes;
            } else if (*s == u'"') {
                if ((backslashes & 1) == 0) {
                    // The whole run has already been copied, so half of it is taken back. After
                    // two backslashes and a quote one backslash remains, and the quote itself only
                    // toggles quoting.
                    d -= backslashes / 2;
                    ++quotes;
                } else {
                    // For an odd run one more unit is taken back, the backslash that escaped the
                    // quote. Three backslashes and a quote leave one backslash and a literal
                    // quote, which is what quote_argument wrote.
                    d -= backslashes / 2 + 1;
                    *d++ = u'"';
                }
                ++s;
                backslashes = 0;
                // Looks at further quotes directly behind the first. In "a""b the second quote
                // brings the count to 2 and the third to 3, which writes a literal quote and ends
                // the quoting.
                while (*s == u'"') {
                    if (++quotes == 3) {
                        *d++ = u'"';
                        quotes = 0;
                    }
                    ++s;
                }
                // Two quotes cancel out: either an opened part was closed at once, as in the empty
                // argument "", or an existing quoted part ended.
                if (quotes == 2) quotes = 0;
            } else {
                *d++ = *s++;
                backslashes = 0;
            }
        }
        *d++ = 0;
    }
    argv[argc] = nullptr;
    *count = argc;
    return argv;
}

std::uint32_t get_module_file_name(char16_t* buffer, std::uint32_t size) {
    if (injected(op::get_module_file_name)) return 0;
    // The link /proc/self/exe names the running executable regardless of argument 0 and the
    // current folder.
    char* target = read_link("/proc/self/exe");
    if (!target) return 0;
    std::size_t n = 0;
    char16_t* wide = to_utf16(target, true, &n);
    std::free(target);
    if (!wide) return 0;
    std::uint32_t result;
    if (size == 0) {
        set_error(error_insufficient_buffer);
        result = 0;
    } else if (n < size) {
        // n + 1 copies the terminator as well. For a path of 10 units, size 11 returns 10, while
        // size 8 stores 7 units and a terminator and returns 8; a result equal to size therefore
        // means the path was cut.
        std::memcpy(buffer, wide, (n + 1) * sizeof(char16_t));
        result = static_cast<std::uint32_t>(n);
    } else {   // cut short to size - 1 units and the terminator, as Windows does
        std::memcpy(buffer, wide, (size - 1) * sizeof(char16_t));
        buffer[size - 1] = 0;
        set_error(error_insufficient_buffer);
        result = size;
    }
    std::free(wide);
    return result;
}

handle get_std_handle(std::int32_t which) {
    if (injected(op::get_std_handle)) return invalid_handle();
    int fd = which == std_input_handle ? 0 : which == std_output_handle ? 1 : which == std_error_handle ? 2 : -1;
    if (fd < 0) {
        set_error(error_invalid_handle);
        return invalid_handle();
    }
    // Asks whether the descriptor is open at all; a closed standard stream gives null, the Windows
    // answer for a process without that stream.
    return fcntl(fd, F_GETFD) == -1 ? nullptr : pal_unix_fd_handle(fd);
}

// Starts a program with posix_spawn and returns a process handle that the caller must close. The
// program comes from application alone, with no search along PATH; command_line provides the
// arguments, argument 0 included. inherit_handles and creation_flags have no effect: what the
// child receives depends on the close-on-exec flags.
bool create_process(const char16_t* application, char16_t* command_line, bool inherit_handles,
                    std::uint32_t creation_flags, const startup_info* startup,
                    process_information* info) {
    (void)inherit_handles;
    (void)creation_flags;
    if (injected(op::create_process)) return false;
    if (!application || !command_line || !info) {
        set_error(error_invalid_parameter);
        return false;
    }
    int argc = 0;
    // The same parser a caller would use, including its seam entry, so an injected failure of
    // command_line_to_argv fails this call too.
    char16_t** wide_argv = command_line_to_argv(command_line, &argc);
    if (!wide_argv) return false;
    char* program = to_utf8(application, true);
    // calloc leaves the entries null, which gives the vector its end and makes it possible to free
    // it when the loop below stops early.
    auto** argv = static_cast<char**>(std::calloc(static_cast<std::size_t>(argc) + 1, sizeof(char*)));
    bool ready = program && argv;
    for (int i = 0; ready && i < argc; ++i) ready = (argv[i] = to_utf8(wide_argv[i], false)) != nullptr;

    // The standard handles go to 0, 1 and 2 through copies above them, so that any mapping
    // (even a swap of 1 and 2) works; the copies are close-on-exec and vanish in the child.
    int copies[3] = {-1, -1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    // Initialised even when ready is false, since both objects are destroyed further down in
    // either case.
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    if (ready && startup && (startup->flags & startf_usestdhandles)) {
        handle std_handles[3] = {startup->std_input, startup->std_output, startup->std_error};
        for (int i = 0; i < 3; ++i) {
            int fd = pal_unix_handle_fd(std_handles[i]);
            if (fd < 0) continue;   // null or invalid: the child keeps what it inherits
            // The lower limit 3 keeps a copy from landing on 0, 1 or 2, where a later dup2 could
            // overwrite it. The target of a dup2 is not close-on-exec, so 0, 1 and 2 themselves
            // survive into the new program.
            copies[i] = fcntl(fd, F_DUPFD_CLOEXEC, 3);
            if (copies[i] >= 0) posix_spawn_file_actions_adddup2(&actions, copies[i], i);
        }
    }
    sigset_t signals;
    // Signals ignored here would stay ignored across exec, and so would blocked ones stay blocked.
    // The child therefore starts with default actions and an empty mask. SIGKILL and SIGSTOP are
    // left out because their action cannot be changed.
    sigfillset(&signals);
    sigdelset(&signals, SIGKILL);
    sigdelset(&signals, SIGSTOP);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    // environ is handed over as it is now, so changes made with set_environment_variable reach the
    // child. If a conversion failed, nothing is started and ENOMEM stands for the failure.
    int error = ready ? posix_spawn(&pid, program, &actions, &attributes, argv, environ) : ENOMEM;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent's copies are closed whether or not the start succeeded; otherwise they would
    // accumulate and could hold pipes open.
    for (int copy : copies)
        if (copy >= 0) close(copy);
    for (int i = 0; argv && i < argc; ++i) std::free(argv[i]);
    std::free(argv);
    std::free(wide_argv);
    bool ok = false;
    if (error != 0) {
        // program must still be alive here, which is why it is freed last.
        if (error == ENOENT && program) set_error(not_found_code(program));
        else set_errno_error(error);
    } else if (process_record* record = new_record(pid, true)) {
        // The child is marked as own, so its exit code can be read later. There is no thread
        // handle, and thread_id repeats the pid because on Linux the main thread has the same
        // number.
        info->process = handle_of(record);
        info->thread = nullptr;
        info->process_id = static_cast<std::uint32_t>(pid);
        info->thread_id = static_cast<std::uint32_t>(pid);
        ok = true;
    } else {   // started, but without a record: the caller cannot wait, so it is not left running
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        set_error(error_not_enough_memory);
    }
    std::free(program);
    return ok;
}

// Waits for the end of a process; handles of files are refused. The exit status stays unread, so
// get_exit_code_process works afterwards.
std::uint32_t wait_for_single_object(handle object, std::uint32_t milliseconds) {
    if (injected(op::wait_for_single_object)) return wait_failed;
    process_record* record = record_of(object);
    if (!record || record->closed.load()) {
        set_error(error_invalid_handle);
        return wait_failed;
    }
    // A fixed deadline is computed once, so interrupted or repeated waits do not extend the total
    // time; -1 stands for no deadline.
    std::int64_t deadline = milliseconds == infinite ? -1 : monotonic_ms() + milliseconds;
    for (;;) {
        std::int64_t left = deadline < 0 ? -1 : deadline - monotonic_ms();
        // A passed deadline becomes 0, not a negative number, which poll would take as waiting for
        // ever. One more check is thus made before the timeout is reported.
        if (left < 0 && deadline >= 0) left = 0;
        if (record->pidfd >= 0) {
            pollfd p{record->pidfd, POLLIN, 0};
            // poll takes an int, while a wait can be up to about 49 days. Longer waits are cut to
            // INT_MAX milliseconds, about 24 days, and the loop goes round again.
            int n = poll(&p, 1, left < 0 ? -1 : left > INT_MAX ? INT_MAX : static_cast<int>(left));
            if (n > 0) return wait_object_0;
            if (n < 0 && errno != EINTR) {
                set_errno_error(errno);
                return wait_failed;
            }
            // Reports a timeout only when poll was given all the remaining time. After a shortened
            // poll, or one interrupted by a signal, the loop recomputes what is left.
            if (n == 0 && left >= 0 && left <= INT_MAX) return wait_timeout;
            continue;
        }
        std::uint32_t code = 0;
        // Without a pidfd the state is asked for again each millisecond. It is checked before the
        // time, so a process that has already ended wins over a timeout of 0.
        run_state state = query_process(record, &code);
        if (state == run_state::exited) return wait_object_0;
        if (state == run_state::unknown) return wait_failed;
        if (left == 0) return wait_timeout;
        sleep_ms(1);
    }
}

// Gives still_active while the process runs, so a program that itself exits with that value looks
// as if it were running; waiting first removes the doubt.
bool get_exit_code_process(handle process, std::uint32_t* exit_code) {
    if (injected(op::get_exit_code_process)) return false;
    process_record* record = record_of(process);
    if (!record || record->closed.load() || !exit_code) {
        set_error(error_invalid_handle);
        return false;
    }
    std::uint32_t code = 0;
    switch (query_process(record, &code)) {
    case run_state::running:
        *exit_code = still_active;
        return true;
    case run_state::exited:
        if (!record->own_child) {   // another process's status cannot be read here
            set_error(error_access_denied);
            return false;
        }
        *exit_code = code;
        return true;
    default:
        return false;
    }
}

// Ends the process with SIGKILL and returns without waiting for its end. The code given here is
// recorded, because a process ended by a signal carries no exit code of its own.
bool terminate_process(handle process, std::uint32_t exit_code) {
    if (injected(op::terminate_process)) return false;
    process_record* record = record_of(process);
    if (!record || record->closed.load()) {
        set_error(error_invalid_handle);
        return false;
    }
    std::uint32_t code = 0;
    // A failed query counts as ended here too and replaces its error by error_access_denied.
    if (query_process(record, &code) != run_state::running) {   // Windows refuses an ended process
        set_error(error_access_denied);
        return false;
    }
    // The code is stored before the flag and both before the signal, so whoever sees the killed
    // process and the flag also sees the right code.
    record->terminate_code.store(exit_code);
    record->terminated.store(true);
    int result = -1;
#ifdef SYS_pidfd_send_signal
    // Signalling through the pidfd cannot hit another process that has since received the same
    // number.
    if (record->pidfd >= 0) result = static_cast<int>(syscall(SYS_pidfd_send_signal, record->pidfd, SIGKILL, nullptr, 0));
#endif
    // The fallback by number, for a missing pidfd or a failed call; result is also -1 when the
    // call number was not defined at compile time.
    if (result != 0) result = kill(record->pid, SIGKILL);
    if (result != 0) {
        set_errno_error(errno);
        return false;
    }
    return true;
}

// Closes either kind of handle. Closing a process handle does not end the process.
bool close_handle(handle object) {
    if (injected(op::close_handle)) return false;
    int fd = pal_unix_handle_fd(object);
    if (fd >= 0) {
        if (close(fd) != 0) {
            set_errno_error(errno);
            return false;
        }
        return true;
    }
    process_record* record = record_of(object);
    // exchange lets just one of several closers pass, so a second close fails instead of closing a
    // descriptor number that may since belong to something else.
    if (!record || record->closed.exchange(true)) {
        set_error(error_invalid_handle);
        return false;
    }
    std::uint32_t code = 0;
    // Reaps a child that has ended, which frees its pid and its zombie entry. From then on its
    // status is gone, so closing must come after reading the exit code.
    if (record->own_child && query_process(record, &code) == run_state::exited)
        waitpid(record->pid, nullptr, WNOHANG);
    if (record->pidfd >= 0) close(record->pidfd);
    return true;   // the record stays: see pal.unix.h
}

// ---- other processes --------------------------------------------------------------------------

handle open_process(std::uint32_t desired_access, bool inherit_handle, std::uint32_t process_id) {
    (void)inherit_handle;
    if (injected(op::open_process)) return nullptr;
    // Larger values would turn negative as a pid_t, and zero and negative pids have special
    // meanings for calls such as kill and waitid.
    if (process_id == 0 || process_id > INT_MAX) {
        set_error(error_invalid_parameter);
        return nullptr;
    }
    auto pid = static_cast<pid_t>(process_id);
    char state = process_state(pid);
    // An ended process that is still listed as a zombie is treated as not existing.
    if (state == 0 || state == 'Z' || state == 'X') {
        set_error(error_invalid_parameter);
        return nullptr;
    }
    if (desired_access & (process_query_information | process_vm_read)) {
        char link[64];
        std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
        char target[8];
        // Used as a permission test: reading this link of another user's process is normally
        // refused. The text does not matter, so a tiny buffer is enough. Other failures, such as a
        // process without an executable, do not count as refusal.
        if (readlink(link, target, sizeof target) < 0 && (errno == EACCES || errno == EPERM)) {
            set_error(error_access_denied);
            return nullptr;
        }
    }
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    // waitid succeeds only for a child of this process, so it shows whether the exit code will be
    // readable. WNOWAIT makes sure the question consumes no status.
    bool own_child = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
    process_record* record = new_record(pid, own_child);
    if (!record) {
        set_error(error_not_enough_memory);
        return nullptr;
    }
    return handle_of(record);
}

// Gives the executable path of another process. Unlike get_module_file_name it reports a cut path
// as success, with the length actually stored.
std::uint32_t get_module_file_name_ex(handle process, char16_t* buffer, std::uint32_t size) {
    if (injected(op::get_module_file_name_ex)) return 0;
    process_record* record = record_of(process);
    if (!record || record->closed.load()) {
        set_error(error_invalid_handle);
        return 0;
    }
    std::uint32_t code = 0;
    // An ended process has no readable executable link, so it is refused up front. Size 0 is
    // refused as well, since size - 1 below would wrap around.
    if (query_process(record, &code) != run_state::running || size == 0) {
        set_error(size == 0 ? error_insufficient_buffer : error_access_denied);
        return 0;
    }
    char link[64];
    std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(record->pid));
    char* target = read_link(link);
    if (!target) return 0;
    std::size_t n = 0;
    char16_t* wide = to_utf16(target, true, &n);
    std::free(target);
    if (!wide) return 0;
    // Leaves one unit for the terminator: with size 8 a path of 20 units is cut to 7, and 7 is
    // returned.
    if (n > size - 1) n = size - 1;
    std::memcpy(buffer, wide, n * sizeof(char16_t));
    buffer[n] = 0;
    std::free(wide);
    return static_cast<std::uint32_t>(n);
}

// ---- environment ------------------------------------------------------------------------------

std::uint32_t get_environment_variable(const char16_t* name, char16_t* buffer, std::uint32_t size) {
    if (injected(op::get_environment_variable)) return 0;
    if (!name) {
        set_error(error_invalid_parameter);
        return 0;
    }
    char* key = to_utf8(name, false);
    if (!key) return 0;
    const char* value = std::getenv(key);
    // value points into the environment and not into key, so key can go first.
    std::free(key);
    // A variable that is set but empty is reported as not found, so a result of 0 goes with an
    // error.
    if (!value || !*value) {
        set_error(error_envvar_not_found);
        return 0;
    }
    std::size_t n = 0;
    char16_t* wide = to_utf16(value, false, &n);
    if (!wide) return 0;
    std::uint32_t result = give_text(wide, n, buffer, size);
    std::free(wide);
    return result;
}

// A null value removes the variable, while an empty text sets it to empty, which
// get_environment_variable then reports as missing.
bool set_environment_variable(const char16_t* name, const char16_t* value) {
    if (injected(op::set_environment_variable)) return false;
    if (!name || !*name) {
        set_error(error_invalid_parameter);
        return false;
    }
    for (const char16_t* s = name + 1; *s; ++s)
        if (*s == u'=') {
            set_error(error_invalid_parameter);
            return false;
        }
    if (value && units_of(value) > env_value_capacity - 1) {   // Windows keeps at most 32767 units
        set_error(error_invalid_parameter);
        return false;
    }
    char* key = to_utf8(name, false);
    char* text = value ? to_utf8(value, false) : nullptr;
    bool ok = key && (!value || text);
    if (ok) ok = (text ? setenv(key, text, 1) : unsetenv(key)) == 0;
    // errno is meaningful only if both conversions succeeded; a failed to_utf8 has already set its
    // own error.
    if (!ok && key && (!value || text)) set_errno_error(errno);
    std::free(key);
    std::free(text);
    return ok;
}

// ---- files and directories --------------------------------------------------------------------

handle create_file(const char16_t* path, std::uint32_t desired_access, std::uint32_t share_mode,
                   std::uint32_t creation_disposition, std::uint32_t flags_and_attributes) {
    (void)share_mode;
    (void)flags_and_attributes;
    if (injected(op::create_file)) return invalid_handle();
    // The local name is needed for one test alone; write access uses the constant of the platform
    // layer.
    constexpr std::uint32_t generic_read = 0x80000000;
    int flags = O_CLOEXEC;
    switch (creation_disposition) {
    case 1: flags |= O_CREAT | O_EXCL; break;    // CREATE_NEW
    case create_always: flags |= O_CREAT | O_TRUNC; break;
    case open_existing: break;
    case 4: flags |= O_CREAT; break;             // OPEN_ALWAYS
    case 5: flags |= O_TRUNC; break;             // TRUNCATE_EXISTING
    default:
        set_error(error_invalid_parameter);
        return invalid_handle();
    }
    // Translates the access into an open mode. Without requested access a creating disposition
    // still opens for reading, because O_PATH ignores O_CREAT and the file would not be made.
    bool reads = desired_access & generic_read, writes = desired_access & generic_write;
    if (reads && writes) flags |= O_RDWR;
    else if (writes) flags |= O_WRONLY;
    else if (reads || (flags & O_CREAT)) flags |= O_RDONLY;
    else flags |= O_PATH;   // no access: only the right to ask about the file
    char* name = path ? to_utf8(path, true) : nullptr;
    if (!name) {
        if (!path) set_error(error_invalid_parameter);
        return invalid_handle();
    }
    int fd = open(name, flags, 0644);
    // Done before name is freed, since not_found_code inspects the folder part of it.
    if (fd < 0) set_path_error(errno, name);
    std::free(name);
    if (fd < 0) return invalid_handle();
    struct stat st;
    if ((flags & O_PATH) && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);   // Windows opens directories only with backup semantics
        set_error(error_access_denied);
        return invalid_handle();
    }
    return pal_unix_fd_handle(fd);
}

// Writes the whole block or fails. A size of 0 succeeds without a system call, and *written tells
// how much went out even after a failure.
bool write_file(handle file, const void* data, std::uint32_t size, std::uint32_t* written) {
    if (written) *written = 0;
    if (injected(op::write_file)) return false;
    int fd = pal_unix_handle_fd(file);
    if (fd < 0) {
        set_error(error_invalid_handle);
        return false;
    }
    auto* bytes = static_cast<const unsigned char*>(data);
    std::uint32_t done = 0;
    // write may accept only part of the data, for instance on a pipe, so the rest is offered again
    // from done onwards.
    while (done < size) {
        ssize_t n = write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that takes nothing without an error is reported as a full disk; repeating it
            // could loop for ever.
            set_errno_error(n < 0 ? errno : ENOSPC);
            if (written) *written = done;
            return false;
        }
        done += static_cast<std::uint32_t>(n);
    }
    if (written) *written = done;
    return true;
}

bool create_directory(const char16_t* path) {
    if (injected(op::create_directory)) return false;
    char* name = path ? to_utf8(path, true) : nullptr;
    if (!name) {
        if (!path) set_error(error_invalid_parameter);
        return false;
    }
    // Only the owner gets access, whatever the umask would allow.
    bool ok = mkdir(name, 0700) == 0;
    // The new folder itself is expected to be missing, so ENOENT speaks of the path above it, and
    // not_found_code need not be asked.
    if (!ok) set_error(errno == ENOENT ? error_path_not_found : map_errno(errno));
    std::free(name);
    return ok;
}

std::uint32_t get_file_attributes(const char16_t* path) {
    if (injected(op::get_file_attributes)) return invalid_file_attributes;
    char* name = path ? to_utf8(path, true) : nullptr;
    if (!name) {
        if (!path) set_error(error_invalid_parameter);
        return invalid_file_attributes;
    }
    struct stat st;
    std::uint32_t result = invalid_file_attributes;
    // Links are followed, so a link to a folder counts as a folder and a dangling one as not
    // found. Everything that is no folder is reported as normal.
    if (stat(name, &st) == 0) result = S_ISDIR(st.st_mode) ? file_attribute_directory : file_attribute_normal;
    else set_path_error(errno, name);
    std::free(name);
    return result;
}

std::uint32_t get_full_path_name(const char16_t* path, std::uint32_t size, char16_t* buffer) {
    if (injected(op::get_full_path_name)) return 0;
    if (!path || !*path) {
        set_error(error_invalid_name);
        return 0;
    }
    auto is_separator = [](char16_t c) { return c == u'\\' || c == u'/'; };
    std::size_t length = units_of(path);
    char16_t* cwd = nullptr;
    std::size_t cwd_length = 0;
    // A path that starts with a separator is complete already; cwd then stays null and the first
    // round of the loop below is skipped.
    if (!is_separator(path[0])) {
        char* here = getcwd(nullptr, 0);
        if (!here) {
            set_errno_error(errno);
            return 0;
        }
        cwd = to_utf16(here, true, &cwd_length);
        std::free(here);
        if (!cwd) return 0;
    }
    // Each component is written with one separator before it, so folding adds at most one unit for
    // a relative path and one for the final separator. The result is not terminated here;
    // give_text takes its length.
    auto* out = static_cast<char16_t*>(std::malloc((cwd_length + length + 3) * sizeof(char16_t)));
    if (!out) {
        std::free(cwd);
        set_error(error_not_enough_memory);
        return 0;
    }
    // Fold the components of cwd + path: empty ones and "." vanish, ".." takes one back.
    std::size_t n = 0;
    for (int part = 0; part < 2; ++part) {
        const char16_t* s = part == 0 ? cwd : path;
        if (!s) continue;
        while (*s) {
            while (is_separator(*s)) ++s;
            const char16_t* start = s;
            while (*s && !is_separator(*s)) ++s;
            std::size_t k = static_cast<std::size_t>(s - start);
            if (k == 0 || (k == 1 && start[0] == u'.')) continue;
            if (k == 2 && start[0] == u'.' && start[1] == u'.') {
                while (n > 0 && out[n - 1] != u'\\') --n;
                // Takes back the separator as well. At the root n is already 0, so ".." there
                // changes nothing.
                if (n > 0) --n;
                continue;
            }
            out[n++] = u'\\';
            for (std::size_t i = 0; i < k; ++i) out[n++] = start[i];
        }
    }
    // An empty result is the root. A separator at the end of the input is kept, because callers
    // may use it to mark a folder.
    if (n == 0 || is_separator(path[length - 1])) out[n++] = u'\\';
    std::uint32_t result = give_text(out, n, buffer, size);
    std::free(out);
    std::free(cwd);
    return result;
}

std::uint32_t get_short_path_name(const char16_t* path, char16_t* buffer, std::uint32_t size) {
    if (injected(op::get_short_path_name)) return 0;
    char* name = path ? to_utf8(path, true) : nullptr;
    if (!name) {
        if (!path) set_error(error_invalid_parameter);
        return 0;
    }
    struct stat st;
    // The path must exist, as the Windows call demands. An empty text is caught before stat, to
    // report an invalid name and not a missing file.
    bool there = *name && stat(name, &st) == 0;
    if (!there) {
        if (*name) set_path_error(errno, name);
        else set_error(error_invalid_name);
    }
    std::free(name);
    if (!there) return 0;
    return give_text(path, units_of(path), size ? buffer : nullptr, size);   // no short names here
}

std::uint32_t get_temp_path(std::uint32_t size, char16_t* buffer) {
    if (injected(op::get_temp_path)) return 0;
    // A forced folder is returned exactly as given, without the separator added below.
    if (const char16_t* forced = values().temp_path) return give_text(forced, units_of(forced), buffer, size);
    const char* folder = std::getenv("TMPDIR");
    if (!folder || !*folder) folder = "/tmp";
    std::size_t n = 0;
    char16_t* wide = to_utf16(folder, true, &n);
    if (!wide) return 0;
    auto* text = static_cast<char16_t*>(std::malloc((n + 2) * sizeof(char16_t)));
    std::uint32_t result = 0;
    if (text) {
        std::memcpy(text, wide, n * sizeof(char16_t));
        // The result ends in exactly the separator Windows callers expect, so a file name can be
        // appended directly: /tmp becomes \tmp\. The two extra units allocated above are this
        // separator and the terminator.
        if (n == 0 || text[n - 1] != u'\\') text[n++] = u'\\';
        text[n] = 0;
        result = give_text(text, n, buffer, size);
    } else {
        set_error(error_not_enough_memory);
    }
    std::free(text);
    std::free(wide);
    return result;
}

// ---- known folders and the shell --------------------------------------------------------------

std::int32_t sh_get_folder_path(std::int32_t csidl, char16_t* buffer) {
    // Enters the seam directly instead of through injected, because the failure must be returned
    // as an HRESULT and not as a fixed value.
    if (std::uint32_t error = seam::enter(op::sh_get_folder_path)) {
        set_error(error);
        return hresult_of(error);
    }
    constexpr auto invalid_argument = static_cast<std::int32_t>(0x80070057);
    if (!buffer) return invalid_argument;
    if (csidl == csidl_profile) {
        if (const char16_t* forced = values().profile_folder) return give_folder(forced, buffer);
        const char* home = home_folder();
        return home ? give_folder_utf8(home, nullptr, buffer) : static_cast<std::int32_t>(0x80004005);
    }
    if (csidl == csidl_local_appdata) {
        if (const char16_t* forced = values().local_appdata) return give_folder(forced, buffer);
        const char* cache = std::getenv("XDG_CACHE_HOME");
        // A relative XDG_CACHE_HOME is ignored, as the XDG base directory rules require, and
        // .cache in the home folder is used instead.
        if (cache && cache[0] == '/') return give_folder_utf8(cache, nullptr, buffer);
        const char* home = home_folder();
        return home ? give_folder_utf8(home, "/.cache", buffer) : static_cast<std::int32_t>(0x80004005);
    }
    return invalid_argument;
}

int sh_file_operation(file_operation* operation) {
    if (std::uint32_t error = seam::enter(op::sh_file_operation)) {
        set_error(error);
        return static_cast<int>(error);
    }
    if (!operation || operation->func != fo_delete || !operation->from) return static_cast<int>(error_invalid_parameter);
    operation->any_operations_aborted = false;
    int result = 0;
    // from is a list of paths, each with its terminator, ended by an empty one: "a", 0, "b", 0, 0
    // removes a and b. A list without the second terminator would be read past its end.
    for (const char16_t* path = operation->from; *path; path += units_of(path) + 1) {
        char* name = to_utf8(path, true);
        if (!name) return static_cast<int>(error_not_enough_memory);
        // The first failure decides the result, and the remaining paths are still removed.
        if (!remove_tree(name) && result == 0) result = errno == ENOENT ? 2 : 0x402;
        std::free(name);
    }
    return result;
}

// ---- module loading ---------------------------------------------------------------------------

bool set_dll_directory(const char16_t* path) {
    (void)path;
    if (injected(op::set_dll_directory)) return false;
    return true;   // libraries are found by absolute path and their own run paths here
}

void* add_dll_directory(const char16_t* path) {
    // Its address serves as a non-null token; all calls share it and nothing is registered.
    static char cookie;
    if (injected(op::add_dll_directory)) return nullptr;
    if (!path || !*path) {
        set_error(error_invalid_parameter);
        return nullptr;
    }
    return &cookie;
}

module load_library_ex(const char16_t* path, std::uint32_t flags) {
    (void)flags;
    if (injected(op::load_library_ex)) return nullptr;
    char* name = path ? to_utf8(path, true) : nullptr;
    if (!name) {
        if (!path) set_error(error_invalid_parameter);
        return nullptr;
    }
    if (name[0] == 0) {
        // dlopen("") would hand back the program itself; Windows loads nothing for an empty name.
        std::free(name);
        set_error(error_mod_not_found);
        return nullptr;
    }
    // RTLD_NOW resolves the functions at once, so a missing symbol fails here and not at its first
    // call. RTLD_LOCAL keeps the library's symbols from serving libraries loaded later.
    void* loaded = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!loaded) {
        const char* why = dlerror();
        // The text is copied at once, because the next dl call may overwrite it. The buffer is
        // shared by all threads and holds the last failure only.
        std::snprintf(module_error_text, sizeof module_error_text, "%s", why ? why : "");
        struct stat st;
        // If the file itself is there, something inside or below it failed, such as a missing
        // dependency; format_message then shows the text saved above.
        set_error(stat(name, &st) != 0 && errno == ENOENT ? error_file_not_found : error_mod_not_found);
    }
    std::free(name);
    return loaded;
}

void* get_proc_address(module from, const char* name) {
    if (injected(op::get_proc_address)) return nullptr;
    if (!name) {
        set_error(error_invalid_parameter);
        return nullptr;
    }
    void* found = nullptr;
    // The pseudo module is no real library, so it must not reach dlsym. It knows a single
    // function; other names end as error_proc_not_found.
    if (from == &kernel32_pseudo_module) {
        if (std::strcmp(name, "GetFinalPathNameByHandleW") == 0) {
            // The assignment makes the compiler check the signature, which the cast to void* below
            // would hide.
            final_path_function function = final_path_name;
            found = reinterpret_cast<void*>(function);
        }
    } else {
        // A null module searches the program and its globally visible libraries.
        found = dlsym(from ? from : RTLD_DEFAULT, name);
    }
    if (!found) set_error(error_proc_not_found);
    return found;
}

module get_module_handle_a(const char* name) {
    if (injected(op::get_module_handle_a)) return nullptr;
    // The handle of the main program itself.
    if (!name) return dlopen(nullptr, RTLD_NOW);
    if (strcasecmp(name, "kernel32.dll") == 0 || strcasecmp(name, "kernel32") == 0) return &kernel32_pseudo_module;
    // RTLD_NOLOAD finds a library only if it is already loaded, so asking has no other effect on
    // what is in memory than that.
    module loaded = dlopen(name, RTLD_NOW | RTLD_NOLOAD);
    if (!loaded) set_error(error_mod_not_found);
    return loaded;
}

// ---- console control events -------------------------------------------------------------------

bool set_console_ctrl_handler(console_handler routine, bool add) {
    if (injected(op::set_console_ctrl_handler)) return false;
    if (!routine) return true;   // Ctrl+C ignoring has no stand-in here; the launcher never asks
    pthread_mutex_lock(&handler_lock);
    bool ok = false;
    if (add) {
        // The thread and the signal handlers are set up by the first registration; a process that
        // registers none keeps its signal behaviour.
        ok = start_dispatcher();
        if (ok) {
            int slot = 0;   // the newest handler sits above all others
            // Finds the slot above the highest used one. As removal closes gaps, this is also the
            // number of handlers.
            for (int i = 0; i < handler_slots; ++i)
                if (handlers[i].load()) slot = i + 1;
            ok = slot < handler_slots;
            if (ok) handlers[slot].store(routine);
            else set_error(error_not_enough_memory);
        }
    } else {
        for (int i = handler_slots - 1; i >= 0 && !ok; --i)
            if (handlers[i].load() == routine) {
                // Moves the later handlers down one slot, lowest first. Each is copied before its
                // old slot is overwritten, so a dispatcher reading at the same time does not find
                // it missing.
                for (int j = i; j + 1 < handler_slots; ++j) handlers[j].store(handlers[j + 1].load());
                handlers[handler_slots - 1].store(nullptr);
                ok = true;
            }
        if (!ok) set_error(error_invalid_parameter);
    }
    pthread_mutex_unlock(&handler_lock);
    return ok;
}

// ---- time and counters ------------------------------------------------------------------------

std::uint64_t get_system_time_as_file_time() {
    if (injected(op::get_system_time_as_file_time)) return 0;
    if (values().has_system_time) return values().system_time;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // File time counts steps of 100 ns from 1601, and the constant is the distance to 1970 in
    // those steps. One second and 500 ns after 1970 give 10000000 + 5 plus the constant.
    return static_cast<std::uint64_t>(now.tv_sec) * 10000000u + static_cast<std::uint64_t>(now.tv_nsec) / 100u +
           116444736000000000ull;
}

bool query_performance_counter(std::int64_t* counter) {
    if (injected(op::query_performance_counter)) return false;
    if (!counter) {
        set_error(error_invalid_parameter);
        return false;
    }
    if (values().has_performance_counter) {
        *counter = values().performance_counter;
        return true;
    }
    timespec now;
    // Counts in nanoseconds, so 2 s and 5 ns give 2000000005; differences must be divided by
    // 1000000000 to get seconds.
    clock_gettime(CLOCK_MONOTONIC, &now);
    *counter = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    return true;
}

void sleep(std::uint32_t milliseconds) {
    if (injected(op::sleep)) return;
    sleep_ms(milliseconds);
}

// ---- errors -----------------------------------------------------------------------------------

std::uint32_t get_last_error() { return last_error; }

// Stores a heap text in *text that the caller releases with heap_free, and returns its length
// without the terminator. On failure *text is left as it was.
std::uint32_t format_message(std::uint32_t flags, std::uint32_t code, std::uint32_t language, char** text) {
    (void)flags;
    (void)language;
    if (injected(op::format_message)) return 0;
    if (!text) {
        set_error(error_invalid_parameter);
        return 0;
    }
    const char* message = nullptr;
    // The saved dlopen message names the library and the cause, so it is preferred to the general
    // sentence.
    if (code == error_mod_not_found) message = module_error_text[0] ? module_error_text : "The specified module could not be found.";
    else if (code == error_proc_not_found) message = "The specified procedure could not be found.";
    else if (code == 0) message = "The operation completed successfully.";
    else if (int error = unmap_code(code); error > 0) message = std::strerror(error);
    if (!message) {
        set_error(317);   // ERROR_MR_MID_NOT_FOUND
        return 0;
    }
    std::size_t n = std::strlen(message);
    char* copy = static_cast<char*>(std::malloc(n + 3));
    if (!copy) {
        set_error(error_not_enough_memory);
        return 0;
    }
    std::memcpy(copy, message, n);
    // The three bytes are the line end that Windows messages carry and the terminator; the
    // returned length counts just the first two.
    std::memcpy(copy + n, "\r\n", 3);
    *text = copy;
    return static_cast<std::uint32_t>(n + 2);
}

// ---- runtime library --------------------------------------------------------------------------

void* heap_alloc(std::size_t size) {
    if (injected(op::heap_alloc)) return nullptr;
    // malloc(0) may return null, which a caller would take for an exhausted heap, so at least one
    // byte is requested.
    void* block = std::malloc(size ? size : 1);
    if (!block) set_error(error_not_enough_memory);
    return block;
}

void heap_free(void* block) { std::free(block); }

void release_pages(const void* address, std::size_t size) {
    if (injected(op::release_pages)) return;
    // Whole pages inside the range only; the image's pages are read in again from the file.
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    // The start is rounded up and the end, below, down, so pages shared with neighbouring data
    // stay. With 4096-byte pages, address 0x1100 and size 0x3000 release 0x2000 to 0x4000. A range
    // without a whole page gives to <= from and does nothing.
    std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(address) + page - 1) & ~(page - 1);
    std::uintptr_t to = (reinterpret_cast<std::uintptr_t>(address) + size) & ~(page - 1);
    // Changes made to private pages are lost by this, so the range must hold only data that still
    // equals the file. The result is ignored, because keeping the pages does no harm.
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

void print_error_text(const char* format, const char16_t* text) {
    // The format's one %ls takes the UTF-8 form of the text.
    std::size_t n = std::strlen(format);
    char* local = static_cast<char*>(std::malloc(n + 1));
    char* value = text ? to_utf8(text, false) : nullptr;
    if (local) {
        std::size_t k = 0;
        for (std::size_t i = 0; i < n; ++i) {
            // %ls would expect wchar_t, which has 32 bits on Linux, so it is rewritten as %s: "x:
            // %ls" becomes "x: %s". The tests stop at the terminator, so a '%' in last place is
            // not read past. The copy can only get shorter, so n + 1 bytes suffice.
            if (format[i] == '%' && format[i + 1] == 'l' && format[i + 2] == 's') {
                local[k++] = '%';
                local[k++] = 's';
                i += 2;
            } else {
                local[k++] = format[i];
            }
        }
        local[k] = 0;
        // One argument is passed, so the format must contain no other conversion. A null text, or
        // one that could not be converted, prints as empty.
        std::fprintf(stderr, local, value ? value : "");
    }
    std::fflush(stderr);
    std::free(value);
    std::free(local);
}

// Runs the atexit functions and flushes the C streams before the process ends.
[[noreturn]] void exit_process(int status) { std::exit(status); }

[[noreturn]] void abort_process() {
    // Puts the default action back, so that a SIGABRT handler installed earlier is not run.
    signal(SIGABRT, SIG_DFL);
    std::abort();
}

}  // namespace pal

// ---- the additions of pal.unix.h ------------------------------------------------------------------

void pal_unix_set_arguments(int argc, char** argv) {
    // The vector is not copied, so it and its strings must outlive their use here.
    pal::saved_argc = argc;
    pal::saved_argv = argv;
    // The cached line belongs to the old arguments and is rebuilt on the next get_command_line.
    // Pointers handed out before become invalid, so this call belongs at the start of the program.
    std::free(pal::command_line_text);
    pal::command_line_text = nullptr;
}

char16_t* pal_unix_to_utf16(const char* text) { return pal::to_utf16(text, false, nullptr); }

pal::handle pal_unix_fd_handle(int fd) {
    // Adding 1 keeps descriptor 0 from becoming null, and doubling keeps the low bit clear for
    // process handles: 0, 1 and 2 become 2, 4 and 6.
    return fd < 0 ? pal::invalid_handle() : reinterpret_cast<pal::handle>((static_cast<std::uintptr_t>(fd) + 1) * 2);
}

int pal_unix_handle_fd(pal::handle object) {
    auto bits = reinterpret_cast<std::uintptr_t>(object);
    // Returns -1 for everything pal_unix_fd_handle could not have made: null, the invalid value,
    // odd process handles and numbers beyond an int. The handle 6 gives 6 / 2 - 1 = 2. It does not
    // test whether the descriptor is open.
    if (!object || object == pal::invalid_handle() || (bits & 1) || bits / 2 - 1 > INT_MAX) return -1;
    return static_cast<int>(bits / 2 - 1);
}

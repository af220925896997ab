// The progress window's stand-in on the POSIX side: one line on standard error, written only when
// that is a terminal, rewritten in place as the percentage changes and cleared at the end, so that
// what the application prints afterwards starts on a clean line.
//
//   My Product  Starting…  [########            ]  42%
#include "posix.h"

#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace pal::os {
namespace {

constexpr int bar_width = 20;
constexpr std::size_t name_limit = 1024;   // bytes of the product's name in UTF-8

struct terminal_line {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    bool open = false;     // between open and close
    int percent = -1;      // what the line shows; -1 before it is drawn
    char name[name_limit] = {};
};

terminal_line the_line;

// Columns of the terminal, 80 when it does not say.
int terminal_columns() {
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

// The bytes of the first `columns` characters of a UTF-8 text (each counted as one column).
std::size_t bytes_of_columns(const char* text, int columns) {
    std::size_t at = 0;
    for (int shown = 0; text[at] != 0; ++at) {
        bool starts = (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
        if (starts && shown++ == columns) break;
    }
    return at;
}

int columns_of(const char* text) {
    int n = 0;
    for (; *text != 0; ++text) n += (static_cast<unsigned char>(*text) & 0xC0) != 0x80;
    return n;
}

// Appends at most `n` bytes of `text` (to its end) to `line`, within its capacity.
void append(char* line, std::size_t* at, std::size_t capacity, const char* text, std::size_t n) {
    for (std::size_t i = 0; i < n && text[i] != 0 && *at + 1 < capacity; ++i) line[(*at)++] = text[i];
}

void write_all(const char* bytes, std::size_t n) {
    while (n > 0) {
        ssize_t written = write(STDERR_FILENO, bytes, n);
        if (written <= 0) return;
        bytes += written;
        n -= static_cast<std::size_t>(written);
    }
}

// Draws the line for `percent`, one column short of the terminal's width so that it never wraps:
// the bar goes first when there is no room, then the name is cut. Lock held.
void draw(int percent) {
    static const char starting[] = "  Starting\xE2\x80\xA6  ";   // 13 columns
    char number[8];
    std::size_t digits = 0;
    char reversed[4];
    int value = percent;
    do {
        reversed[digits++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 && digits < sizeof reversed);
    std::size_t n = 0;
    for (std::size_t i = 0; i < 3 - (digits < 3 ? digits : 3); ++i) number[n++] = ' ';
    while (digits > 0) number[n++] = reversed[--digits];
    number[n++] = '%';

    int room = terminal_columns() - 1;
    int name_columns = columns_of(the_line.name);
    int bar = bar_width;
    const int fixed = 13 + 4;   // the texts around the name and the percentage
    if (name_columns + fixed + bar + 4 > room) bar = room - name_columns - fixed - 4;
    if (bar < 5) bar = 0;
    int name_room = room - fixed - (bar > 0 ? bar + 4 : 0);
    if (name_room < 0) name_room = 0;

    char line[name_limit + 128];
    std::size_t at = 0;
    append(line, &at, sizeof line, "\r", 1);
    append(line, &at, sizeof line, the_line.name, bytes_of_columns(the_line.name, name_room));
    append(line, &at, sizeof line, starting, sizeof starting - 1);
    if (bar > 0) {
        int filled = percent * bar / 100;
        append(line, &at, sizeof line, "[", 1);
        for (int i = 0; i < bar; ++i) append(line, &at, sizeof line, i < filled ? "#" : " ", 1);
        append(line, &at, sizeof line, "]  ", 3);
    }
    append(line, &at, sizeof line, number, n);
    append(line, &at, sizeof line, "\x1b[K", 3);   // what a longer line left behind
    write_all(line, at);
}

}  // namespace

handle open_progress_window(const progress_look* look) {
    if (!isatty(STDERR_FILENO)) {
        set_error(error_invalid_handle);
        return nullptr;
    }
    pthread_mutex_lock(&the_line.lock);
    handle opened = nullptr;
    if (!the_line.open) {
        the_line.name[0] = 0;
        if (char* name = look->product != nullptr ? to_utf8(look->product, false) : nullptr) {
            // A product's name is at most 255 units (765 bytes); a longer one is cut between characters.
            std::size_t n = std::strlen(name);
            if (n >= name_limit) {
                n = name_limit - 1;
                while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
            }
            std::memcpy(the_line.name, name, n);
            the_line.name[n] = 0;
            std::free(name);
        }
        the_line.open = true;
        the_line.percent = -1;
        draw(0);
        the_line.percent = 0;
        opened = &the_line;
    }
    pthread_mutex_unlock(&the_line.lock);
    return opened;
}

bool update_progress_window(handle window, std::uint32_t permille) {
    if (window != &the_line) return true;
    int percent = static_cast<int>((permille > 1000 ? 1000 : permille) / 10);
    pthread_mutex_lock(&the_line.lock);
    if (the_line.open && percent != the_line.percent) {
        draw(percent);
        the_line.percent = percent;
    }
    pthread_mutex_unlock(&the_line.lock);
    return true;
}

void close_progress_window(handle window) {
    if (window != &the_line) return;
    pthread_mutex_lock(&the_line.lock);
    if (the_line.open) {
        write_all("\r\x1b[K", 4);
        the_line.open = false;
    }
    pthread_mutex_unlock(&the_line.lock);
}

}  // namespace pal::os

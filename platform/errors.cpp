#include "errors.h"

#include <cstdio>
#include <initializer_list>

#include "pal.h"
#include "text.h"

void fail(const char* message) {
    std::puts(message);
    pal::exit_process(failure_status);
}

void fail_with_code(const char* message, std::uint32_t code) {
    char* text = nullptr;
    std::uint32_t n = pal::format_message(pal::format_message_allocate_buffer |
                                              pal::format_message_ignore_inserts |
                                              pal::format_message_from_system,
                                          code, 0x409, &text);
    if (n > 0 && text != nullptr) {
        // Drop the system's trailing line break, so that the parenthesis closes on the same line.
        for (std::uint32_t i = n; i-- > 0;) {
            if (text[i] != '\r' && text[i] != '\n') break;
            text[i] = 0;
        }
    } else {
        text = nullptr;
    }
    // "%s ([Error %ld] %s)\n", written piece by piece.
    char number[24];
    format_signed(number, sizeof number, static_cast<std::int32_t>(code));
    for (const char* piece : {message, " ([Error ", static_cast<const char*>(number), "] ",
                              static_cast<const char*>(text != nullptr ? text : ""), ")\n"})
        std::fputs(piece, stderr);
    std::fflush(stderr);
    pal::exit_process(failure_status);
}

void fail_open_for_writing(const char16_t* path) { fail_with_path(msg_open_for_writing, path); }

void fail_with_path(const char* format, const char16_t* path) {
    // The path as the user of this system writes it, so that it can be pasted: natively with '/'.
    // Every path the launcher names fits this buffer, as it came from one of the same size.
    static char16_t shown[path_capacity];
    pal::application_path(shown, path_capacity, path);
    pal::print_error_text(format, shown);
    pal::exit_process(failure_status);
}

void fail_expansion(const char16_t* template_text) {
    pal::print_error_text(msg_expand_spec, template_text);
    abnormal_end();
}

void abnormal_end() { pal::abort_process(); }

// What the POSIX platform layer adds to pal.h, for the entry function and for tests.
//
// Handles on this side come in two kinds, told apart by their lowest bit:
// - a file descriptor fd is the handle (fd + 1) * 2: even and never null, so descriptor 0
//   (standard input) is a valid handle; get_std_handle, create_file and create_process's
//   start-up record use this form;
// - a process handle is the address of a record of the layer with the lowest bit set (odd).
//   Closing it releases its descriptors but keeps the record, so a second close or a late use
//   from another thread fails cleanly instead of touching freed memory.
// invalid_handle() and null are neither.
#pragma once

#include "pal.h"

// Hands main's argument vector (UTF-8) to the layer; get_command_line rebuilds a Windows-style
// command line from it. Without this call the layer reads /proc/self/cmdline.
void pal_unix_set_arguments(int argc, char** argv);

// A heap copy of a UTF-8 text in UTF-16; null when the heap is exhausted. Each byte of an
// invalid sequence becomes a lone surrogate U+DC80..U+DCFF, which the layer turns back into
// that byte on the way out, so no text is changed. Separators are left as they are.
char16_t* pal_unix_to_utf16(const char* text);

// The handle of a file descriptor, and the descriptor of a file handle (-1 for anything else).
pal::handle pal_unix_fd_handle(int fd);
int pal_unix_handle_fd(pal::handle object);

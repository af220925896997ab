// The program that a launcher built with --exec starts: a program of the target, told by its
// first bytes before anything is packed or written.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace onefile {

// What kind of program it is. A Windows program names its subsystem: a GUI program gets no
// console, a console program gets the console of whoever started it, or a new one.
enum class program_kind { windows_gui, windows_console, elf, script };

// Checks that `head` (the first bytes of the program, at most first_record_head_size, `size` its
// length in all) is a program of `target`: for windows a PE image for x86-64 or x86 (which
// 64-bit Windows runs as well) that is no DLL, of the GUI or console subsystem; natively an ELF
// executable for x86-64 (a position-independent one included, a shared library not) or a script
// starting with "#!". Throws onefile::error, one line naming `shown` and what it is instead.
program_kind check_program(std::string_view head, std::uint64_t size, const std::string& shown,
                           const std::string& target);

// The warning for a Windows program whose subsystem does not match the launcher's (a GUI program
// in a --console launcher, a console program in a windowed one), or an empty text.
std::string subsystem_warning(program_kind kind, bool console_launcher, const std::string& shown);

}  // namespace onefile

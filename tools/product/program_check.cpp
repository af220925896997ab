#include "tools/product/program_check.h"

#include <cstdint>
#include <cstdio>

#include "tools/onefile.h"

namespace onefile {
namespace {

// Little-endian reads inside the head; a header that runs past it is refused.
class head_reader {
public:
    head_reader(std::string_view head, const std::string& shown) : head_(head), shown_(shown) {}

    std::uint64_t read(std::uint64_t at, int width) const {
        if (at > head_.size() || head_.size() - at < static_cast<std::uint64_t>(width))
            fail("has headers cut short or past its first " + std::to_string(first_record_head_size / 1024) + " KiB");
        std::uint64_t v = 0;
        for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(head_[at + i]);
        return v;
    }
    std::uint16_t u16(std::uint64_t at) const { return static_cast<std::uint16_t>(read(at, 2)); }
    std::uint32_t u32(std::uint64_t at) const { return static_cast<std::uint32_t>(read(at, 4)); }
    std::uint64_t u64(std::uint64_t at) const { return read(at, 8); }

    [[noreturn]] void fail(const std::string& what) const { throw error("the program " + shown_ + " " + what); }

private:
    std::string_view head_;
    const std::string& shown_;
};

std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

std::string pe_machine(std::uint16_t machine) {
    switch (machine) {
        case 0x1C0: case 0x1C4: return "ARM";
        case 0xAA64: return "ARM64";
        case 0xA641: return "ARM64EC";
        case 0x200: return "Itanium";
        default: return "the machine " + hex(machine);
    }
}

std::string elf_machine(std::uint16_t machine) {
    switch (machine) {
        case 3: return "x86 (32-bit)";
        case 40: return "ARM";
        case 183: return "AArch64";
        case 243: return "RISC-V";
        default: return "the machine " + std::to_string(machine);
    }
}

program_kind check_pe(const head_reader& f, std::string_view head) {
    if (!head.starts_with("MZ")) f.fail("is no Windows program (it has no PE header)");
    const std::uint64_t pe = f.u32(0x3C);
    if (f.u32(pe) != 0x00004550) f.fail("is no Windows program (it has no PE header)");
    const std::uint16_t machine = f.u16(pe + 4);
    if (machine != 0x8664 && machine != 0x14C)
        f.fail("is a Windows program for " + pe_machine(machine) + ", not for x86-64");
    const std::uint16_t characteristics = f.u16(pe + 22);
    if ((characteristics & 0x2000) != 0) f.fail("is a DLL, not a program");
    if ((characteristics & 0x0002) == 0) f.fail("is marked as not executable (its linking failed?)");
    const std::uint64_t optional = pe + 24;
    const std::uint16_t magic = f.u16(optional);
    if (magic != 0x10B && magic != 0x20B) f.fail("has a damaged PE header");
    // The subsystem sits at the same place in the 32-bit and the 64-bit optional header.
    switch (f.u16(optional + 68)) {
        case 2: return program_kind::windows_gui;
        case 3: return program_kind::windows_console;
        default:
            f.fail("is a program for the subsystem " + std::to_string(f.u16(optional + 68)) +
                   " (no Windows GUI or console program)");
    }
}

program_kind check_elf(const head_reader& f, std::string_view head) {
    if (head.starts_with("#!")) return program_kind::script;
    if (!head.starts_with("\x7f" "ELF")) f.fail("is neither an ELF program nor a script (starting with '#!')");
    if (f.read(4, 1) != 2 || f.read(5, 1) != 1) f.fail("is no 64-bit little-endian ELF program");
    const std::uint16_t machine = f.u16(18);
    if (machine != 62) f.fail("is an ELF program for " + elf_machine(machine) + ", not for x86-64");
    const std::uint16_t type = f.u16(16);
    if (type == 2) return program_kind::elf;   // ET_EXEC
    if (type != 3) f.fail(type == 1 ? "is an ELF object file, not a program" : "is no ELF program (of type " +
                                                                                    std::to_string(type) + ")");
    // ET_DYN: a position-independent program names its interpreter or has an entry point; a
    // shared library has neither.
    const std::uint64_t entry = f.u64(24), table = f.u64(32);
    const std::uint16_t entry_size = f.u16(54), count = f.u16(56);
    bool interpreter = false;
    for (std::uint16_t i = 0; i < count && entry_size >= 56 && !interpreter; ++i)
        interpreter = f.u32(table + std::uint64_t{entry_size} * i) == 3;   // PT_INTERP
    if (!interpreter && entry == 0) f.fail("is a shared library, not a program");
    return program_kind::elf;
}

}  // namespace

program_kind check_program(std::string_view head, std::uint64_t size, const std::string& shown,
                           const std::string& target) {
    const head_reader reader(head, shown);
    if (size == 0) reader.fail("is empty");
    return target == "windows" ? check_pe(reader, head) : check_elf(reader, head);
}

std::string subsystem_warning(program_kind kind, bool console_launcher, const std::string& shown) {
    if (kind == program_kind::windows_gui && console_launcher)
        return "warning: the program " + shown + " is a GUI program in a --console launcher: started from "
               "Explorer, it gets a console window it does not use (leave --console out)\n";
    if (kind == program_kind::windows_console && !console_launcher)
        return "warning: the program " + shown + " is a console program in a windowed launcher: started "
               "from a console, it gets a console window of its own instead of the caller's (give --console)\n";
    return {};
}

}  // namespace onefile

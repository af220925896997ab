#include "tools/product/entry_check.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>

#include "tools/host/files.h"
#include "tools/onefile.h"

namespace fs = std::filesystem;

namespace onefile {
namespace {

// Little-endian reads that throw instead of running past the end of the file.
class image {
public:
    image(std::string bytes, std::string shown) : bytes_(std::move(bytes)), shown_(std::move(shown)) {}

    std::uint64_t size() const { return bytes_.size(); }

    std::uint64_t read(std::uint64_t at, int width) const {
        if (at > bytes_.size() || bytes_.size() - at < static_cast<std::uint64_t>(width)) fail("is cut short");
        std::uint64_t v = 0;
        for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes_[at + i]);
        return v;
    }
    std::uint16_t u16(std::uint64_t at) const { return static_cast<std::uint16_t>(read(at, 2)); }
    std::uint32_t u32(std::uint64_t at) const { return static_cast<std::uint32_t>(read(at, 4)); }
    std::uint64_t u64(std::uint64_t at) const { return read(at, 8); }

    // The NUL-terminated text at `at`.
    std::string text(std::uint64_t at) const {
        if (at >= bytes_.size()) fail("is cut short");
        const auto end = bytes_.find('\0', at);
        if (end == std::string::npos) fail("is cut short");
        return bytes_.substr(at, end - at);
    }

    bool starts_with(std::string_view magic) const { return std::string_view(bytes_).starts_with(magic); }

    [[noreturn]] void fail(const std::string& what) const {
        throw error("the entry '" + shown_ + "' " + what);
    }

private:
    std::string bytes_;
    std::string shown_;
};

std::string machine_name(std::uint32_t machine, bool pe) {
    if (pe) {
        switch (machine) {
            case 0x14C: return "x86 (32-bit)";
            case 0x1C4: return "ARM";
            case 0xAA64: return "ARM64";
            default: break;
        }
    } else {
        switch (machine) {
            case 3: return "x86 (32-bit)";
            case 40: return "ARM";
            case 183: return "AArch64";
            default: break;
        }
    }
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%X", machine);
    return std::string("machine ") + hex;
}

entry_library read_pe(const image& f) {
    if (!f.starts_with("MZ") || f.size() < 0x40) f.fail("is not a Windows DLL (it has no PE header)");
    const std::uint64_t pe = f.u32(0x3C);
    if (f.size() < pe + 24 || f.u32(pe) != 0x00004550) f.fail("is not a Windows DLL (it has no PE header)");
    const std::uint16_t machine = f.u16(pe + 4);
    if (machine != 0x8664) f.fail("is a DLL for " + machine_name(machine, true) + ", not for x86-64");
    const std::uint16_t sections = f.u16(pe + 6);
    const std::uint16_t optional_size = f.u16(pe + 20);
    if ((f.u16(pe + 22) & 0x2000) == 0) f.fail("is a Windows program, not a DLL");
    const std::uint64_t optional = pe + 24;
    if (f.u16(optional) != 0x20B) f.fail("is not a 64-bit DLL");
    const std::uint32_t directories = f.u32(optional + 108);

    const std::uint64_t table = optional + optional_size;
    auto offset_of = [&](std::uint32_t rva) -> std::uint64_t {
        for (std::uint16_t i = 0; i < sections; ++i) {
            const std::uint64_t s = table + 40ull * i;
            const std::uint32_t start = f.u32(s + 12);
            const std::uint32_t span = std::max(f.u32(s + 8), f.u32(s + 16));
            if (rva >= start && rva - start < span) return f.u32(s + 20) + (rva - start);
        }
        f.fail("has a damaged PE header");
    };
    auto directory = [&](std::uint32_t index) -> std::pair<std::uint32_t, std::uint32_t> {
        if (index >= directories) return {0, 0};
        return {f.u32(optional + 112 + 8ull * index), f.u32(optional + 112 + 8ull * index + 4)};
    };

    bool exports_run_code = false;
    if (auto [rva, size] = directory(0); rva != 0 && size != 0) {
        const std::uint64_t dir = offset_of(rva);
        const std::uint32_t names = f.u32(dir + 24);
        const std::uint64_t name_table = names ? offset_of(f.u32(dir + 32)) : 0;
        for (std::uint32_t i = 0; i < names && !exports_run_code; ++i)
            exports_run_code = f.text(offset_of(f.u32(name_table + 4ull * i))) == "run_code";
    }
    if (!exports_run_code) f.fail("does not export run_code");

    entry_library library;
    if (auto [rva, size] = directory(1); rva != 0 && size != 0) {
        for (std::uint64_t d = offset_of(rva);; d += 20) {
            const std::uint32_t name = f.u32(d + 12);
            if (name == 0) break;
            library.imports.push_back(f.text(offset_of(name)));
        }
    }
    return library;
}

entry_library read_elf(const image& f) {
    if (!f.starts_with("\x7f" "ELF")) f.fail("is not an ELF shared library");
    if (f.read(4, 1) != 2 || f.read(5, 1) != 1) f.fail("is not a 64-bit little-endian ELF library");
    const std::uint16_t machine = f.u16(18);
    if (machine != 62) f.fail("is a library for " + machine_name(machine, false) + ", not for x86-64");
    if (f.u16(16) != 3) f.fail("is not a shared library");
    const std::uint64_t table = f.u64(0x28);
    const std::uint16_t entry_size = f.u16(0x3A), count = f.u16(0x3C);
    if (table == 0 || entry_size < 64) f.fail("has no section table");

    struct section {
        std::uint32_t type, link;
        std::uint64_t offset, size;
    };
    std::vector<section> sections;
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::uint64_t s = table + std::uint64_t{entry_size} * i;
        sections.push_back({f.u32(s + 4), f.u32(s + 40), f.u64(s + 24), f.u64(s + 32)});
    }
    auto strings = [&](std::uint32_t link) -> std::uint64_t {
        if (link >= sections.size()) f.fail("has a damaged section table");
        return sections[link].offset;
    };

    bool exports_run_code = false;
    entry_library library;
    for (const section& s : sections) {
        if (s.type == 11) {   // SHT_DYNSYM
            const std::uint64_t names = strings(s.link);
            for (std::uint64_t at = s.offset; at + 24 <= s.offset + s.size && !exports_run_code; at += 24) {
                const unsigned binding = static_cast<unsigned>(f.read(at + 4, 1)) >> 4;
                const bool defined = f.u16(at + 6) != 0;
                exports_run_code = defined && (binding == 1 || binding == 2) && f.text(names + f.u32(at)) == "run_code";
            }
        } else if (s.type == 6) {   // SHT_DYNAMIC
            const std::uint64_t names = strings(s.link);
            for (std::uint64_t at = s.offset; at + 16 <= s.offset + s.size; at += 16) {
                const std::uint64_t tag = f.u64(at);
                if (tag == 0) break;
                if (tag == 1) library.imports.push_back(f.text(names + f.u64(at + 8)));   // DT_NEEDED
            }
        }
    }
    if (!exports_run_code) f.fail("does not export run_code");
    return library;
}

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Libraries that every system of the target has, by name (lower case for Windows).
bool system_library(const std::string& name, bool windows) {
    if (windows) {
        static const std::set<std::string> known = {
            "advapi32.dll", "avrt.dll",     "bcrypt.dll",   "cfgmgr32.dll", "comctl32.dll", "comdlg32.dll",
            "crypt32.dll",  "d2d1.dll",     "d3d11.dll",    "d3d12.dll",    "d3d9.dll",     "dbghelp.dll",
            "dnsapi.dll",   "dsound.dll",   "dwmapi.dll",   "dwrite.dll",   "dxgi.dll",     "gdi32.dll",
            "gdiplus.dll",  "hid.dll",      "imm32.dll",    "iphlpapi.dll", "kernel32.dll", "kernelbase.dll",
            "mpr.dll",      "msimg32.dll",  "msvcrt.dll",   "mswsock.dll",  "ncrypt.dll",   "netapi32.dll",
            "normaliz.dll", "ntdll.dll",    "ole32.dll",    "oleaut32.dll", "opengl32.dll", "powrprof.dll",
            "propsys.dll",  "psapi.dll",    "rpcrt4.dll",   "secur32.dll",  "setupapi.dll", "shcore.dll",
            "shell32.dll",  "shlwapi.dll",  "ucrtbase.dll", "user32.dll",   "userenv.dll",  "usp10.dll",
            "uxtheme.dll",  "version.dll",  "winhttp.dll",  "wininet.dll",  "winmm.dll",    "winspool.drv",
            "wintrust.dll", "ws2_32.dll",   "wsock32.dll",  "wtsapi32.dll", "xinput1_4.dll", "windowscodecs.dll"};
        const std::string l = lower(name);
        return known.count(l) != 0 || l.starts_with("api-ms-win-") || l.starts_with("ext-ms-win-");
    }
    static const std::set<std::string> known = {"libc.so.6",      "libm.so.6",    "libdl.so.2",
                                                "libpthread.so.0", "librt.so.1",  "libgcc_s.so.1",
                                                "libstdc++.so.6",  "ld-linux-x86-64.so.2"};
    // The compiler's own sanitizer runtimes, which sanitized builds need, come with the compiler.
    for (std::string_view runtime : {"libasan.so", "libubsan.so", "libtsan.so", "liblsan.so"})
        if (name.starts_with(runtime)) return true;
    return known.count(name) != 0;
}

}  // namespace

entry_library read_entry_library(const fs::path& file, const std::string& shown, const std::string& target) {
    const image f(read_file(file), shown);
    return target == "windows" ? read_pe(f) : read_elf(f);
}

std::vector<std::string> unknown_imports(const entry_library& library, const std::vector<fs::path>& folders,
                                         const std::string& target) {
    const bool windows = target == "windows";
    std::set<std::string> present;
    for (const auto& folder : folders) {
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            present.insert(windows ? lower(name) : name);
        }
    }
    std::vector<std::string> unknown;
    for (const auto& name : library.imports)
        if (!system_library(name, windows) && present.count(windows ? lower(name) : name) == 0)
            unknown.push_back(name);
    return unknown;
}

}  // namespace onefile

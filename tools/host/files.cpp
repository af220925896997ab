// The parts of files.h that are the same on every host; the system calls are in files.posix.cpp
// and files.windows.cpp.
#include "tools/host/files.h"

#include <fstream>
#include <system_error>

#include "tools/onefile.h"

namespace fs = std::filesystem;

namespace onefile {

std::string quoted(const fs::path& path) { return "'" + path_text(path) + "'"; }

std::string read_file(const fs::path& path) {
    input_file in(path);
    if (!in.is_open()) throw error("cannot read " + quoted(path) + ": " + system_text(in.error()));
    std::string data;
    char chunk[1 << 16];
    while (true) {
        const long long n = in.read(chunk, sizeof chunk);
        if (n < 0) throw error("cannot read " + quoted(path) + ": " + system_text(in.error()));
        if (n == 0) return data;
        data.append(chunk, static_cast<std::size_t>(n));
    }
}

void write_file(const fs::path& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    if (!out) throw error("cannot write " + quoted(path));
}

temporary_directory::~temporary_directory() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

}  // namespace onefile

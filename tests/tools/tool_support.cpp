#include "tool_support.h"

#ifdef _WIN32
#include <random>

#include "support/process.h"
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "payload/format.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace tool_test {

#ifdef _WIN32
scratch_dir::scratch_dir() {
    std::random_device seed;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path dir = fs::temp_directory_path() / ("onefile-tool-" + std::to_string(seed()));
        if (fs::create_directory(dir)) {
            path_ = dir;
            return;
        }
    }
    throw std::runtime_error("cannot make a scratch folder");
}
#else
scratch_dir::scratch_dir() {
    std::string pattern = (fs::temp_directory_path() / "onefile-tool-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}
#endif

scratch_dir::~scratch_dir() {
    // The error_code overload keeps remove_all from throwing on a file system error; an exception
    // leaving a destructor would end the test program. A folder that cannot be removed is left
    // behind silently.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

fs::path u8(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream s;
    // For an empty file this sets the fail bit on s because nothing was inserted, but str() still
    // returns the empty string, which is the right result.
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> dir_entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // directory_iterator promises no order, and the tests compare the list with a fixed one. Only
    // direct children are listed, folders included.
    std::sort(names.begin(), names.end());
    return names;
}

std::string noise(std::size_t size, std::uint32_t seed) {
    std::string s(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        // Half the bytes from a small alphabet: compressible, but not trivially.
        c = static_cast<char>((x & 0x100) ? 'a' + (x & 7) : (x >> 11));
    }
    return s;
}

#ifdef _WIN32
// Windows (under Wine): the test support's runner, which keeps the whole exit code.
run_result run(const std::vector<std::string>& args, const fs::path& stdin_file) {
    test::run_options options;
    if (!stdin_file.empty()) options.input = read_file(stdin_file);
    const auto ran = test::run_program(args.at(0), std::vector<std::string>(args.begin() + 1, args.end()), options);
    return {static_cast<int>(ran.status), ran.out, ran.err};
}
#else
run_result run(const std::vector<std::string>& args, const fs::path& stdin_file) {
    scratch_dir tmp;
    const auto out_path = tmp / "out", err_path = tmp / "err";
    const fs::path input = stdin_file.empty() ? fs::path("/dev/null") : stdin_file;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run_result result;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}
#endif

run_result run_tool(const std::vector<std::string>& args) {
    std::vector<std::string> all{ONEFILE_TOOL};
    all.insert(all.end(), args.begin(), args.end());
    return run(all);
}

// Writes the records in the order given and does not sort, so the caller decides the order. Names
// go out low byte first. {"e.dll", "entry"} takes 12 + 8 + 5 bytes, and the end record, an empty
// name's terminator, adds 2.
std::string record_stream(const std::vector<std::pair<std::u16string, std::string>>& records,
                          bool end_record) {
    std::string s;
    for (const auto& [name, data] : records) {
        for (char16_t u : name) {
            s.push_back(static_cast<char>(u & 0xFF));
            s.push_back(static_cast<char>(u >> 8));
        }
        s.append(2, '\0');
        s += u64_bytes(data.size());
        s += data;
    }
    if (end_record) s.append(2, '\0');
    return s;
}

std::string zstd_frame(const std::string& content, int window_log, bool checksum) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, checksum ? 1 : 0);
    if (window_log) ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window_log);
    std::string out(ZSTD_compressBound(content.size()) + 64, '\0');
    // Streaming without a pledged size, so the frame header keeps its window descriptor.
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    ZSTD_inBuffer i{content.data(), content.size(), 0};
    // Feeding the content with ZSTD_e_continue and ending in a separate call matters: if the first
    // call already carried ZSTD_e_end, zstd would take the input's length as the known content
    // size.
    ZSTD_compressStream2(cctx, &o, &i, ZSTD_e_continue);
    ZSTD_inBuffer none{nullptr, 0, 0};
    while (ZSTD_compressStream2(cctx, &o, &none, ZSTD_e_end) != 0) {
    }
    ZSTD_freeCCtx(cctx);
    out.resize(o.pos);
    return out;
}

std::string modes_record_stream(const std::vector<std::pair<std::u16string, std::string>>& records,
                                const std::vector<unsigned char>& attributes) {
    std::string s;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& [name, data] = records[i];
        for (char16_t u : name) {
            s.push_back(static_cast<char>(u & 0xFF));
            s.push_back(static_cast<char>(u >> 8));
        }
        s.append(2, '\0');
        s.push_back(static_cast<char>(attributes.at(i)));
        s += u64_bytes(data.size());
        s += data;
    }
    s.append(2, '\0');
    return s;
}

std::string make_blob(const std::string& frame, char kind) {
    std::string blob = header_bytes().substr(0, 2) + kind + frame;
    blob.push_back(static_cast<char>(blob_end_byte));
    return blob + u64_bytes(blob.size());
}

std::string header_bytes() { return std::string(std::begin(blob_header), std::end(blob_header)); }

std::uint64_t le64(const std::string& bytes, std::size_t offset) {
    // load_u64 gets a bare pointer and no length, so the range has to be checked here.
    if (offset + 8 > bytes.size()) throw std::out_of_range("le64 past the end");
    return load_u64(reinterpret_cast<const unsigned char*>(bytes.data()) + offset);
}

std::string u64_bytes(std::uint64_t value) {
    unsigned char bytes[8];
    store_u64(bytes, value);
    return std::string(bytes, bytes + 8);
}

}  // namespace tool_test

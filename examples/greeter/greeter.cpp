// An existing program, shipped as it is: no entry library, no run_code. Its launcher is built
// with --exec greeter(.exe) --exec-arg "{UNPACK_DIR}\data", so the program's first argument is
// its data folder in the unpack directory and the user's arguments follow.
//
//   greeter DATA_DIR [NAME...]   prints the greeting of DATA_DIR/greeting.txt for each NAME
//                                (or for "world"), then the note of DATA_DIR/notes/today.txt
// The status is the number of names greeted, so that a caller sees it come back.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string first_line(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: greeter DATA_DIR [NAME...]\n");
        return 64;
    }
    const std::filesystem::path data = argv[1];
    const std::string greeting = first_line(data / "greeting.txt");
    if (greeting.empty()) {
        std::fprintf(stderr, "greeter: no greeting in %s\n", (data / "greeting.txt").string().c_str());
        return 65;
    }
    int greeted = 0;
    for (int i = 2; i < argc; ++i, ++greeted) std::printf("%s, %s!\n", greeting.c_str(), argv[i]);
    if (greeted == 0) std::printf("%s, world!\n", greeting.c_str());
    std::printf("note: %s\n", first_line(data / "notes" / "today.txt").c_str());
    return greeted;
}

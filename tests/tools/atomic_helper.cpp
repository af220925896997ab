// A program that holds two atomic outputs half written in the folder argv[1] and waits to be
// ended, for files_test (Windows). It says it is ready with a file "ready" beside them.
#include <chrono>
#include <thread>

#include "tools/host/console.h"
#include "tools/host/files.h"

int onefile::tool_main(const std::vector<std::string>& args) {
    if (args.size() != 1) return 2;
    const std::filesystem::path dir = utf8_path(args[0]);
    atomic_output first(dir / "a.bin"), second(dir / "b.bin");
    first.write("half", 4);
    second.write("half", 4);
    write_file(dir / "ready", "");
    std::this_thread::sleep_for(std::chrono::minutes(5));
    return 0;
}

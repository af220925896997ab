// The launcher's entry on Linux: main's UTF-8 arguments become the UTF-16 argument vector that
// the Windows runtime would have split from the command line. The conversion and the handing
// over of the arguments are the POSIX layer's (pal.unix.h); nothing here touches the system.
#include <cstdlib>

#include "../platform/pal.unix.h"
#include "launcher.h"

int main(int argc, char** argv) {
    pal_unix_set_arguments(argc, argv);
    auto** wide_argv = static_cast<char16_t**>(std::malloc((static_cast<std::size_t>(argc) + 1) * sizeof(char16_t*)));
    if (!wide_argv) pal::abort_process();
    for (int i = 0; i < argc; ++i) {
        wide_argv[i] = pal_unix_to_utf16(argv[i]);
        if (!wide_argv[i]) pal::abort_process();
    }
    wide_argv[argc] = nullptr;
    return launcher_main(argc, wide_argv);
}

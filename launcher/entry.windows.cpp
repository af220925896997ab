// The launcher's entry on Windows. The runtime has split the command line already (the image
// is linked with -municode), so the argument vector is taken from it as UTF-16. The entry is
// declared here in its own terms, so that no system header is needed outside platform/: the
// start-up code calls it by its C name, and both handles and the command line go unused.
#include <cstdlib>

#include "launcher.h"

extern "C" int __stdcall wWinMain(void* instance, void* previous, wchar_t* command_line, int show);

extern "C" int __stdcall wWinMain(void*, void*, wchar_t*, int) {
    return launcher_main(__argc, reinterpret_cast<char16_t**>(__wargv));
}

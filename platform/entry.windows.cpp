// The launcher's entry on Windows. The runtime has split the command line already (the image
// is linked with -municode), so the argument vector is taken from it as UTF-16.
#include <windows.h>

#include <cstdlib>

#include "launcher/launcher.h"

extern "C" int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    return run_launcher(__argc, reinterpret_cast<char16_t**>(__wargv));
}

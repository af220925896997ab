// Another user's library, planted where a victim's launcher might load it: if it ever runs, it
// leaves a mark in the file named by ONEFILE_TEST_INTRUDER_MARK and ends with status 66.
#include <cstdio>
#include <cstdlib>

extern "C" __attribute__((visibility("default"))) int run_code(int, char16_t**, const char16_t*) {
    if (const char* mark = std::getenv("ONEFILE_TEST_INTRUDER_MARK"))
        if (FILE* f = std::fopen(mark, "a")) {
            std::fputs("the intruder's code ran\n", f);
            std::fclose(f);
        }
    return 66;
}

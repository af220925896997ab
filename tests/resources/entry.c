/* The entry library of the resources tests' application: says that it ran and how it was called. */
#include <stdio.h>

#ifdef _WIN32
#define EXPORT __declspec(dllexport)
#else
#define EXPORT __attribute__((visibility("default")))
#endif

EXPORT int run_code(int argc, void** argv, const void* entry_path) {
    (void)argv;
    (void)entry_path;
    printf("resources entry ran with %d arguments\n", argc);
    fflush(stdout);
    return 0;
}

/* The entry library of the out-of-tree example: run_code(argc, argv, entry path). */
#include <stdio.h>

#ifdef _WIN32
#define EXPORT __declspec(dllexport)
#else
#define EXPORT __attribute__((visibility("default")))
#endif

EXPORT int run_code(int argc, void** argv, const void* entry_path) {
    char line[200] = "";
    (void)argv;
    (void)entry_path;
    printf("hello from an installed onefile, %d arguments\n", argc);
    if (fgets(line, sizeof line, stdin)) printf("read: %s", line);
    fflush(stdout);
    return 7;
}

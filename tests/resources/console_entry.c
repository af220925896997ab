/* The entry library of the console launcher's tests: echoes a line of standard input, names
   its own path and returns the status given as its first argument (hexadecimal). */
#include <stdio.h>
#include <string.h>

#ifdef _WIN32
#define EXPORT __declspec(dllexport)
#else
#define EXPORT __attribute__((visibility("default")))
#endif

/* UTF-16 text, ASCII only in these tests, as bytes. */
static void put_units(const unsigned short* text) {
    for (; *text; ++text) putchar(*text < 128 ? (char)*text : '?');
}

EXPORT int run_code(int argc, void** argv, const void* entry_path) {
    unsigned status = 0;
    char line[256] = "";
    if (argc > 1)
        for (const unsigned short* p = (const unsigned short*)argv[1]; *p; ++p)
            status = status * 16 + (unsigned)(*p <= '9' ? *p - '0' : (*p | 0x20) - 'a' + 10);
    if (!fgets(line, sizeof line, stdin)) strcpy(line, "(nothing)\n");
    printf("console entry read: %s", line);
    printf("entry path: ");
    put_units((const unsigned short*)entry_path);
    printf("\n");
    fflush(stdout);
    return (int)status;
}

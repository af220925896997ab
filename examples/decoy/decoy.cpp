// A library with the file name of the example's helper that must never be loaded in its place:
// tests put it next to the launcher or in the current directory.
#define HELPER_BUILD
#include "../hello/helper.h"

HELPER_API const char* helper_text() { return "DECOY helper"; }

// The helper library of the example: a dependency of the entry library that lies next to it.
// The decoy example builds a library of the same file name that says something else.
#pragma once

#ifdef _WIN32
#ifdef HELPER_BUILD
#define HELPER_API extern "C" __declspec(dllexport)
#else
#define HELPER_API extern "C" __declspec(dllimport)
#endif
#else
#define HELPER_API extern "C" __attribute__((visibility("default")))
#endif

// A line that tells which copy of the library was loaded.
HELPER_API const char* helper_text();

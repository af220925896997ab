// What the files of the Windows backend share: the system headers, set up once, and the casts
// between the layer's char16_t texts and the system's wchar_t ones (the same layout here).
#pragma once

#ifndef PSAPI_VERSION
#define PSAPI_VERSION 2   // K32GetModuleFileNameExW from kernel32, not psapi.dll
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "platform/backend.h"

namespace pal::os {

inline const wchar_t* w(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }
inline wchar_t* w(char16_t* text) { return reinterpret_cast<wchar_t*>(text); }

}  // namespace pal::os

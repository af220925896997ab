// What the platform folder offers the rest of the launcher: the operating-system layer, path
// buffers, failure reporting and the executable's own path.
//
// The layer's operations (pal.h) are defined once in pal.cpp, in front of a backend that does
// the system's work: windows/ with the Win32 calls, posix/ with their stand-in on Linux, both
// behind backend.h. The operations are listed once in operations.h. Tests reach the seam in
// front of them through pal_test.h, which the launcher itself never includes.
#pragma once

#include "errors.h"
#include "exe_path.h"
#include "pal.h"
#include "text.h"

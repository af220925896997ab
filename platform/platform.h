// What the platform folder offers the rest of the launcher: the operating-system layer, path
// buffers, failure reporting and the executable's own path.
#pragma once

#include "errors.h"
#include "exe_path.h"
#include "pal.h"
#include "text.h"

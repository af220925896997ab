// The test seam as the two implementations see it: one call at the top of every operation.
#pragma once

#include "pal.h"

namespace pal::seam {

// Counts a call of `which`; returns 0 to go on, or the error code with which the call must fail.
std::uint32_t enter(op which);

}  // namespace pal::seam

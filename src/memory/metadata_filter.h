#pragma once
// The metadata filter of memory searches: objects match as a recursive subset, everything else exactly
// (an integer never equals a float, arrays match element by element).
#include "base/json/fwd.h"

namespace travik::memory {

bool metadata_matches(const Json& metadata, const Json& filter);

}  // namespace travik::memory

/*
 * Hands out the text that the TRAVIK_VERSION macro expands to.
 */
#include "base/version.h"

namespace travik {

std::string_view version() { return TRAVIK_VERSION; }

}  // namespace travik

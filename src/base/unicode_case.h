#pragma once
// Full Unicode lower-casing (multi-character mappings and the final-sigma rule included), not ASCII only.

#include <string>
#include <string_view>

namespace travik {

// Invalid UTF-8 sequences are replaced by U+FFFD before mapping.
std::string to_lower_unicode(std::string_view utf8);

}  // namespace travik

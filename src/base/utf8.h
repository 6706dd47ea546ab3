#pragma once
// UTF-8 validity of byte strings that come from outside (environment variables, files).

#include <string_view>

namespace travik {

// True when the bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view bytes);

}  // namespace travik

#pragma once
// The Unicode White_Space property and trimming by it, for texts that are UTF-8 (a stray byte is taken as
// itself and is never white space above 0x7F).

#include <string_view>

namespace travik {

// U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// The text without its leading and trailing white space; a view into `text`.
std::string_view trim_white_space(std::string_view text);

}  // namespace travik

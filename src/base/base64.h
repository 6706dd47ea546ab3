#pragma once
// Standard base64 (the "+" and "/" alphabet, "=" padding). Decoding accepts only the canonical form, so every
// byte string has exactly one accepted encoding.

#include <optional>
#include <string>
#include <string_view>

namespace travik {

[[nodiscard]] std::string base64_encode(std::string_view bytes);

// nullopt for anything but canonical text: a length that is not a multiple of 4, missing or misplaced padding,
// characters outside the alphabet (line breaks included), or non-zero unused bits in the last character.
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text);

}  // namespace travik

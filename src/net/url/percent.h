#pragma once
// Percent-encoding (RFC 3986 §2.1), written once: the encoding of outside text placed into a URL, and the two
// decoding rules the library's readers follow.

#include <optional>
#include <string>
#include <string_view>

namespace travik::net::url {

// Letters, digits and "-._~" kept, every other byte as %XX in upper-case hex, so "/", "?", "#" and "%" cannot
// end a path segment or a query value. "." and ".." stay as they are: callers encode or refuse those dot
// segments themselves (url_parts.h).
[[nodiscard]] std::string percent_encode(std::string_view text);

// Strict: every "%" must start a two-hex-digit escape, else nothing (connection URLs, where a bad escape
// means the URL did not parse).
[[nodiscard]] std::optional<std::string> percent_decode_strict(std::string_view text);

// Lenient: an escape that is not "%" and two hex digits stays as it is (header values from the environment).
[[nodiscard]] std::string percent_decode_lenient(std::string_view text);

}  // namespace travik::net::url

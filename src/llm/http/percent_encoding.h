#pragma once
// Percent-encoding of a value placed into a URL path segment or a query value, shared by every caller that
// builds a URL from outside text (pricing model ids, Azure deployments and API versions).

#include <string>
#include <string_view>

namespace travik::llm::http {

// Letters, digits and "-._~" kept, every other byte as %XX in upper-case hex, so "/", "?", "#" and "%" cannot
// end the segment. "." and ".." stay as they are: callers encode or refuse those dot segments themselves.
[[nodiscard]] std::string percent_encode(std::string_view text);

}  // namespace travik::llm::http

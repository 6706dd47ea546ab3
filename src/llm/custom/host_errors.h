#pragma once
// The errors of a call into a custom provider's host object (an object of the host language): one text each,
// shared by every route a call takes into the host.

#include <cstddef>
#include <string_view>

#include "llm/error.h"

namespace travik::llm::custom {

// Unsupported: "CustomProvider::{method} not implemented on Python class".
[[nodiscard]] TravikError host_method_missing(std::string_view method);
// Provider "custom": "dispatch setup failed: {text}" (looking the method up or calling it failed).
[[nodiscard]] TravikError host_setup_failed(std::string_view text);
// Provider "custom": "host method `{method}` raised: {text}".
[[nodiscard]] TravikError host_raised(std::string_view method, std::string_view text);
// Provider "custom": "failed to decode result of `{method}`: {text}".
[[nodiscard]] TravikError host_result_unreadable(std::string_view method, std::string_view text);
// Provider "custom": the host's `embed` gave another count of vectors than of texts, which would pair texts
// with the wrong vectors.
[[nodiscard]] TravikError host_embedding_count(std::size_t embeddings, std::size_t texts);

}  // namespace travik::llm::custom

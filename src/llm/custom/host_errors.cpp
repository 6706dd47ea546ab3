// The host call's error texts.
#include "llm/custom/host_errors.h"

#include <fmt/format.h>

#include <string>

namespace travik::llm::custom {
namespace {

// Builds the errors of host calls, with one shared helper fixing the provider name "custom" so
// that failures differ only in their text.
TravikError host_call_error(std::string message) { return TravikError::provider("custom", std::move(message)); }

}  // namespace

// Unsupported, unlike its neighbours, so a method the host lacks can be told from one that failed.
TravikError host_method_missing(std::string_view method) {
  return TravikError::unsupported(fmt::format("CustomProvider::{} not implemented on Python class", method));
}

TravikError host_setup_failed(std::string_view text) {
  return host_call_error(fmt::format("dispatch setup failed: {}", text));
}

TravikError host_raised(std::string_view method, std::string_view text) {
  return host_call_error(fmt::format("host method `{}` raised: {}", method, text));
}

TravikError host_result_unreadable(std::string_view method, std::string_view text) {
  return host_call_error(fmt::format("failed to decode result of `{}`: {}", method, text));
}

// Both counts have the same type, so swapped arguments would still compile; 2 vectors for 3 texts
// must read "returned 2 embeddings for 3 texts".
TravikError host_embedding_count(std::size_t embeddings, std::size_t texts) {
  return host_call_error(fmt::format("host method `embed` returned {} embeddings for {} texts", embeddings, texts));
}

}  // namespace travik::llm::custom

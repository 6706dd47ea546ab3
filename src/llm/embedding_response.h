#pragma once
// EmbeddingResponse: the result of one embedding call, one 32-bit float vector per input text.
//
// JSON: {"embeddings", "model", "usage", "cost", "timing", "metadata"}; "embeddings", "model" and
// "metadata" required (metadata may be null), the three options absent when missing or null; or an
// array of all six fields. Vector elements take any JSON number, narrowed to 32 bits.

#include <optional>
#include <string>
#include <vector>

#include "base/json/boxed_json.h"
#include "base/json/record_fwd.h"
#include "llm/usage.h"

namespace travik::llm {

struct EmbeddingResponse {
  std::vector<std::vector<float>> embeddings;  // in input order
  std::string model;
  std::optional<TokenUsage> usage;
  std::optional<double> cost;  // estimated, US dollars
  std::optional<RequestTiming> timing;
  BoxedJson metadata;  // provider-specific extra fields

  friend bool operator==(const EmbeddingResponse&, const EmbeddingResponse&) = default;
  static const json::RecordSpec& json_spec();
};

}  // namespace travik::llm

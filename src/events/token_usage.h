#pragma once
// TokenUsage: the seven token counters of one request. Responses and streams carry it (llm/usage.h names it
// llm::TokenUsage) and usage events hold it, so it lives here, below both.
// TokenUsage::add is the one rule for running totals (agent loop, workflow handler, pipelines).

#include <cstdint>
#include <string>

#include "base/json/record_fwd.h"

namespace travik::events {

// Seven unsigned 32-bit counters, all 0 in a fresh value. `total_tokens` is what the provider
// reported, never recomputed from the others.
//
// JSON: always written with all seven keys. Read from an object (the first three keys required,
// the other four 0 when missing) or from an array of three to seven counters in field order.
struct TokenUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::uint32_t reasoning_tokens = 0;
  std::uint32_t cached_input_tokens = 0;
  std::uint32_t audio_input_tokens = 0;
  std::uint32_t audio_output_tokens = 0;

  static TokenUsage zero() { return {}; }
  // Counter by counter, saturating at 4294967295 instead of wrapping.
  [[nodiscard]] TokenUsage add(const TokenUsage& other) const;
  // Every counter by name: "TokenUsage { prompt_tokens: 1, completion_tokens: 2, ..., audio_output_tokens: 0 }".
  [[nodiscard]] std::string debug_text() const;

  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
  static const json::RecordSpec& json_spec();
};

}  // namespace travik::events

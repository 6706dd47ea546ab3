#pragma once
// Token usage and request timing: the counters and durations every response and stream carries.
// TokenUsage::add is the one rule for running totals (agent loop, workflow handler, pipelines).

#include <cstdint>
#include <optional>

#include "base/json/record_fwd.h"

namespace travik::llm {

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

  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
  static const json::RecordSpec& json_spec();
};

// Three optional durations in milliseconds, each absent when the provider gave none.
//
// JSON: an object whose three keys may each be missing or null, or an array of exactly three
// elements (null allowed). Written with all three keys, null for an absent one.
struct RequestTiming {
  std::optional<std::uint64_t> queue_ms;
  std::optional<std::uint64_t> execution_ms;
  std::optional<std::uint64_t> total_ms;

  friend bool operator==(const RequestTiming&, const RequestTiming&) = default;
  static const json::RecordSpec& json_spec();
};

}  // namespace travik::llm

#pragma once
// Token usage and request timing: the counters and durations every response and stream carries.
// The counters are events::TokenUsage, which usage events share.

#include <cstdint>
#include <optional>

#include "base/json/record_fwd.h"
#include "events/token_usage.h"

namespace travik::llm {

using events::TokenUsage;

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

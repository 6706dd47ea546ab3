#pragma once
// The answers of fal's job queue, read from JSON with the record readers' rules (exact keys, unknown keys
// skipped, "duplicate field `x`", "missing field `x`", the array form in field order).

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/fwd.h"
#include "base/json/record_fwd.h"

namespace travik::compute::fal {

struct FalQueueSubmitResponse {
  std::string request_id;
  std::optional<std::string> response_url;
  std::optional<std::string> status_url;
  std::optional<std::string> cancel_url;  // read, never used: cancellation builds its own URL
  static const json::RecordSpec& json_spec();
};

struct FalMetrics {
  std::optional<double> inference_time;  // seconds
  static const json::RecordSpec& json_spec();
};

struct FalStatusResponse {
  std::string status;  // "IN_QUEUE", "IN_PROGRESS", "COMPLETED"; anything else is unexpected
  std::optional<std::string> error;
  std::optional<FalMetrics> metrics;
  std::optional<std::uint32_t> queue_position;
  std::optional<std::string> response_url;
  static const json::RecordSpec& json_spec();

  // {"error", "metrics" ({"inference_time"} or null), "queue_position", "response_url", "status"}, an absent
  // value as null: the metadata of a finished job.
  Json to_metadata() const;
};

}  // namespace travik::compute::fal

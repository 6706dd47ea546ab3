// The JSON and debug forms of usage records on a run's stream.
#include "workflow/usage_stream_event.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace travik::workflow {

Json UsageStreamEvent::to_json() const {
  const auto& t = usage.tokens;
  Json out = Json::object();
  out["provider"] = usage.provider;
  out["model"] = usage.model;
  out["modality"] = usage.modality.debug_string();
  out["prompt_tokens"] = t.prompt_tokens;
  out["completion_tokens"] = t.completion_tokens;
  out["total_tokens"] = t.total_tokens;
  out["reasoning_tokens"] = t.reasoning_tokens;
  out["cached_input_tokens"] = t.cached_input_tokens;
  out["audio_input_tokens"] = t.audio_input_tokens;
  out["audio_output_tokens"] = t.audio_output_tokens;
  out["image_count"] = usage.image_count;
  out["audio_seconds"] = usage.audio_seconds;
  out["video_seconds"] = usage.video_seconds;
  out["cost_usd"] = usage.cost_usd ? Json(*usage.cost_usd) : Json();
  out["latency_ms"] = usage.latency_ms;
  out["run_id"] = usage.run_id.to_string();
  return out;
}

std::string UsageStreamEvent::debug_string() const {
  return fmt::format("UsageEvent {{ provider: {}, model: {}, total_tokens: {} }}", usage.provider, usage.model,
                     usage.tokens.total_tokens);
}

}  // namespace travik::workflow

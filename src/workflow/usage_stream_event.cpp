// The JSON and debug forms of usage records on a run's stream.
#include "workflow/usage_stream_event.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/json/writer.h"

namespace travik::workflow {

Json UsageStreamEvent::to_json() const {
  json::ValueEncoder out;
  out.begin_object();
  usage.write_fields(out);
  out.end_object();
  Json value;
  out.take(value);
  return value;
}

std::string UsageStreamEvent::debug_string() const {
  return fmt::format("UsageEvent {{ provider: {}, model: {}, total_tokens: {} }}", usage.provider, usage.model,
                     usage.tokens.total_tokens);
}

}  // namespace travik::workflow

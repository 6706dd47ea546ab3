// The lifecycle record's JSON form and text.
#include "workflow/lifecycle_record.h"

#include <nlohmann/json.hpp>

#include "events/builtin_events.h"

namespace travik::workflow {

// Builds the record's JSON on demand, leaving out unset optional fields but writing kind even when
// it is empty; the debug text is made from that same JSON.
Json LifecycleRecord::to_json() const {
  Json data = Json::object();
  data["kind"] = kind;
  if (step_name) data["step_name"] = *step_name;
  if (routed_type) data["event_type"] = *routed_type;
  if (duration_ms) data["duration_ms"] = *duration_ms;
  if (error) data["error"] = *error;
  return data;
}

std::string LifecycleRecord::debug_string() const { return events::DynamicEvent(kEventType, to_json()).debug_string(); }

}  // namespace travik::workflow

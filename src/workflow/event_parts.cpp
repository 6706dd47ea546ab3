// Events to and from their type name and data.
#include "workflow/event_parts.h"

#include <nlohmann/json.hpp>

#include "events/builtin_events.h"

namespace travik::workflow {

namespace {
// Translates between engine events and a type name with one JSON value. Building unwraps a stop's
// data through stop_result_of, and reading wraps the result again, so a stop built from {"result":
// 5} or from plain 5 reads back as {"result": 5}.
Json member_or_null(const Json& value, const char* name) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(name);
  return found == value.end() ? Json(nullptr) : *found;
}
}  // namespace

// Returns a reference into the argument or the argument itself, so data must outlive the use of
// the result.
const Json& stop_result_of(const Json& data) {
  if (data.is_object()) {
    if (auto found = data.find("result"); found != data.end()) return *found;
  }
  return data;
}

events::BoxedEvent event_from_parts(std::string type, Json data) {
  if (type == events::StopEvent::kEventType) {
    const Json& result = stop_result_of(data);
    // Equal addresses mean there was no "result" member to unwrap, so the whole value can be moved
    // instead of copied.
    if (&result == &data) return std::make_unique<events::StopEvent>(BoxedJson(std::move(data)));
    return std::make_unique<events::StopEvent>(BoxedJson(result));
  }
  if (type == events::StartEvent::kEventType) return std::make_unique<events::StartEvent>(BoxedJson(std::move(data)));
  return std::make_unique<events::DynamicEvent>(std::move(type), BoxedJson(std::move(data)));
}

Json event_data_of(const events::Event& event) {
  // Checked before the type names, so a dynamic event yields its own data whatever it is called.
  if (const auto* dynamic = events::event_cast<events::DynamicEvent>(event)) return dynamic->data().get();
  const std::string_view type = event.event_type();
  if (type == events::StopEvent::kEventType)
    return Json::object({{"result", member_or_null(event.to_json(), "result")}});
  if (type == events::StartEvent::kEventType) return member_or_null(event.to_json(), "data");
  return event.to_json();
}

}  // namespace travik::workflow

#include "python/workflow/event_conversions.h"

#include "base/json/boxed_json.h"
#include "events/builtin_events.h"
#include "python/workflow/current_session.h"

#include <nlohmann/json.hpp>

namespace travik::python::workflow {

namespace {

Json member_or_null(const Json& value, const char* name) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(name);
  return found == value.end() ? Json(nullptr) : *found;
}

}  // namespace

PyEvent py_event_from_engine_event(const events::Event& event) {
  PyEvent out;
  out.event_type = std::string(event.event_type());
  out.registry = current_registry();
  if (const auto* dynamic = events::event_cast<events::DynamicEvent>(event)) {
    out.data = dynamic->data().get();
    return out;
  }
  if (out.event_type == kStopEventType) {
    out.data = Json::object({{"result", member_or_null(event.to_json(), "result")}});
  } else if (out.event_type == kStartEventType) {
    out.data = member_or_null(event.to_json(), "data");
  } else {
    out.data = event.to_json();
  }
  return out;
}

PyEvent py_event_from_engine_event(events::BoxedEvent event) {
  // Owned here, so the record is not const.
  auto* dynamic = const_cast<events::DynamicEvent*>(events::event_cast<events::DynamicEvent>(*event));
  if (dynamic == nullptr) return py_event_from_engine_event(*event);
  PyEvent out;
  out.event_type = std::string(dynamic->event_type());
  out.registry = current_registry();
  out.data = std::move(dynamic->release_data().get());
  return out;
}

events::BoxedEvent py_event_into_engine_event(PyEvent& event) {
  if (event.event_type == kStopEventType || event.event_type == kStartEventType) return py_event_to_engine_event(event);
  return std::make_unique<events::DynamicEvent>(event.event_type, BoxedJson(std::move(event.data)));
}

events::BoxedEvent py_event_to_engine_event(const PyEvent& event) {
  if (event.event_type == kStopEventType) {
    if (event.data.is_object() && event.data.contains("result"))
      return std::make_unique<events::StopEvent>(BoxedJson(event.data.at("result")));
    return std::make_unique<events::StopEvent>(BoxedJson(event.data));
  }
  if (event.event_type == kStartEventType) return std::make_unique<events::StartEvent>(BoxedJson(event.data));
  return std::make_unique<events::DynamicEvent>(event.event_type, BoxedJson(event.data));
}

}  // namespace travik::python::workflow

/*
 * Turns engine events into Python event records and back, stamping a new record with the registry
 * current at that moment, so that its data can still be read through it once the caller's context
 * is gone.
 */
#include "python/workflow/event_conversions.h"

#include "base/json/boxed_json.h"
#include "events/builtin_events.h"
#include "python/workflow/current_session.h"
#include "workflow/event_parts.h"

#include <nlohmann/json.hpp>

namespace travik::python::workflow {

namespace core_workflow = travik::workflow;

PyEvent py_event_from_engine_event(const events::Event& event) {
  PyEvent out;
  out.event_type = std::string(event.event_type());
  out.registry = current_registry();
  out.data = core_workflow::event_data_of(event);
  return out;
}

PyEvent py_event_from_engine_event(events::BoxedEvent event) {
  // Owned here, so the record is not const.
  auto* dynamic = const_cast<events::DynamicEvent*>(events::event_cast<events::DynamicEvent>(*event));
  // `*event` is an lvalue of the base type, so this picks the const overload and copies while
  // `event` still owns the data.
  if (dynamic == nullptr) return py_event_from_engine_event(*event);
  PyEvent out;
  out.event_type = std::string(dynamic->event_type());
  out.registry = current_registry();
  out.data = std::move(dynamic->release_data().get());
  return out;
}

// Leaves `event` with its type name but moved-from data.
events::BoxedEvent py_event_into_engine_event(PyEvent& event) {
  return core_workflow::event_from_parts(event.event_type, std::move(event.data));
}

events::BoxedEvent py_event_to_engine_event(const PyEvent& event) {
  return core_workflow::event_from_parts(event.event_type, event.data);
}

}  // namespace travik::python::workflow

#pragma once
// Engine events to Python event records and back. Python always sees a start event's payload itself and a
// stop event as {"result": ...}; every other event keeps its type name and data.

#include "events/event.h"
#include "python/workflow/events.h"

namespace travik::python::workflow {

PyEvent py_event_from_engine_event(const events::Event& event);
// The same for an event nobody else holds: a dynamic event's data is moved, not copied.
PyEvent py_event_from_engine_event(events::BoxedEvent event);
events::BoxedEvent py_event_to_engine_event(const PyEvent& event);
// The same for a record about to be dropped by its only holder: its data is moved, not copied.
events::BoxedEvent py_event_into_engine_event(PyEvent& event);

}  // namespace travik::python::workflow

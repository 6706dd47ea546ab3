#pragma once
// Engine events to Python event records and back. Python always sees a start event's payload itself and a
// stop event as {"result": ...}; every other event keeps its type name and data.

#include "events/event.h"
#include "python/workflow/events.h"

namespace travik::python::workflow {

PyEvent py_event_from_engine_event(const events::Event& event);
events::BoxedEvent py_event_to_engine_event(const PyEvent& event);

}  // namespace travik::python::workflow

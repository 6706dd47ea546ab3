#pragma once
// Events as a type name and one JSON value of data, the form Python code builds and reads: a start event's
// data is its input itself, a stop event's data is {"result": ...}, every other event keeps its own data.

#include <string>

#include "base/json/fwd.h"
#include "events/event.h"

namespace travik::workflow {

// The engine event of a named one: "travik::StopEvent" gives a StopEvent of the data's "result" (see
// stop_result_of), "travik::StartEvent" a StartEvent of the data, any other name a DynamicEvent.
[[nodiscard]] events::BoxedEvent event_from_parts(std::string type, Json data);
// The data of an engine event: a dynamic event's own, {"result": r} for a stop (null when its form has
// none), the "data" member of a start's form (null when none), otherwise the event's JSON form.
[[nodiscard]] Json event_data_of(const events::Event& event);
// A stop event's result within its data: the "result" member of an object that has one, else the data.
[[nodiscard]] const Json& stop_result_of(const Json& data);

}  // namespace travik::workflow

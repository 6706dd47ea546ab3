#pragma once
// The Python event classes: Event (subclassable, dict-like), StartEvent and StopEvent. Their payload is one
// JSON value; every read converts it back into new Python objects.

#include "base/json/fwd.h"
#include "python/bridge/borrow.h"

#include <nanobind/nanobind.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace travik::workflow {
class SessionRefRegistry;
}

namespace travik::python::workflow {

namespace nb = nanobind;

// A record's borrow flag: readers take it shared, setters exclusive. A copied record starts unborrowed.
using RecordBorrow = bridge::CopyableBorrowFlag;

// The record behind Event, its subclasses and DynamicEvent. `registry` is the session-reference registry that
// was current when the record was made: reading the data later resolves its live objects through it.
struct PyEvent {
  std::string event_type;
  Json data = Json::object();
  std::shared_ptr<travik::workflow::SessionRefRegistry> registry;
  RecordBorrow borrow;
};
// Distinct C++ types so that nanobind can bind the two built-in subclasses.
struct PyStartEvent : PyEvent {};
struct PyStopEvent : PyEvent {};

inline constexpr const char* kStartEventType = "travik::StartEvent";
inline constexpr const char* kStopEventType = "travik::StopEvent";

// A new object of the class Event itself (never a subclass) holding `event`. Lock held.
nb::object make_event_object(PyEvent event);
// The record of an Event (or subclass) instance, or nullptr for anything else. Lock held.
const PyEvent* event_record(nb::handle object);
// The record or TypeError "argument '{name}': '{type}' object is not an instance of 'Event'". Lock held.
const PyEvent& event_arg(nb::handle object, const char* name);

// The request id and response of an InputResponseEvent, or nothing for any other object.
std::optional<std::pair<std::string, Json>> input_response_of(nb::handle object);
// The type-mismatch text of `object` against Event.
std::string not_an_event_text(nb::handle object);

// `data` (or one member of it) as new Python objects, with the record's registry installed as the thread's
// fallback while converting. Lock held.
nb::object event_data_to_py(const PyEvent& event, const Json& value);
// The event's data converted from keyword arguments (an empty object for none). Lock held.
Json event_kwargs_to_json(const nb::kwargs& kwargs);

}  // namespace travik::python::workflow

#pragma once
// The Python event classes: Event (subclassable, dict-like), StartEvent and StopEvent. Their payload is one
// JSON value; every read converts it back into new Python objects.

#include "base/json/fwd.h"

#include <nanobind/nanobind.h>

#include <nlohmann/json.hpp>

#include <string>

namespace travik::python::workflow {

namespace nb = nanobind;

struct PyEvent {
  std::string event_type;
  Json data = Json::object();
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
// The type-mismatch text of `object` against Event.
std::string not_an_event_text(nb::handle object);

}  // namespace travik::python::workflow

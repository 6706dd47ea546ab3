/*
 * Wraps the outcome of a finished run as a Python object that holds the terminal event, the
 * registry of its session references, the token usage and the cost. A result arises in two ways:
 * make_result_object converts one from the engine, and the Python constructor checks and converts
 * its arguments through the small *_arg helpers. Both ways leave a non-null registry, which the
 * session_refs getter relies on. The event stays a Python object, and the result and event_type
 * getters read from it on each access instead of keeping copies.
 */
#include "python/workflow/result.h"

#include "base/float_text.h"
#include "python/bridge/args.h"
#include "python/bridge/instance.h"
#include "python/bridge/py_ref.h"
#include "python/bridge/record_class.h"
#include "python/convert/json_value.h"
#include "python/families.h"
#include "python/types/usage.h"
#include "python/workflow/current_session.h"
#include "python/workflow/event_conversions.h"
#include "python/workflow/events.h"
#include "python/workflow/session_registry.h"
#include "workflow/event_parts.h"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace travik::python::workflow {

namespace {

constexpr const char* kResultDoc =
    "WorkflowResult(event, session_refs=None, usage_total=None, cost_total_usd=0.0)\n--\n\n"
    "The final result of a completed workflow run: a terminal ``Event`` plus the ``SessionRefRegistry``\n"
    "that owns the in-process objects that any session-ref markers on that event refer to.";

// The default registry is a null pointer, so any new way of building this record has to set one.
// Because event is a Python reference, records must be copied and destroyed with the interpreter
// lock held.
struct PyWorkflowResult {
  nb::object event;
  core_workflow::SharedRegistry registry;
  events::TokenUsage usage;
  double cost_total_usd = 0.0;
};

// event_arg is called only for its type check, which throws on a mismatch. The result then keeps a
// reference to the caller's own event object, not a copy, so later changes to that event show
// through.
nb::object event_object_arg(nb::handle value, const char* argument) {
  event_arg(value, argument);
  return nb::borrow(value);
}

// None: a registry of its own.
core_workflow::SharedRegistry registry_arg(nb::handle value, const char* argument) {
  if (value.is_none()) return std::make_shared<core_workflow::SessionRefRegistry>();
  return bridge::arg_instance<PySessionRefRegistry>(value, argument).registry;
}

// None gives a default-constructed usage. Otherwise the record is copied, so the caller's object
// and the result are independent.
events::TokenUsage usage_arg(nb::handle value, const char* argument) {
  if (value.is_none()) return {};
  return bridge::arg_instance<types::PyTokenUsage>(value, argument).record;
}

}  // namespace

nb::object make_result_object(const travik::workflow::WorkflowResult& result) {
  PyWorkflowResult out;
  // A run without a registry gets a new one here, before the event is converted, because the scope
  // below needs it.
  out.registry = result.session_refs ? result.session_refs : std::make_shared<core_workflow::SessionRefRegistry>();
  {
    // The event's session-reference markers resolve against the run's registry.
    ScopedFallbackRegistry current(out.registry);
    // Must stay inside this block: the fallback registry applies only while the guard lives, and
    // the previous state should be back before the rest of the record is filled in.
    out.event = make_event_object(py_event_from_engine_event(*result.event));
  }
  out.usage = result.usage_total;
  out.cost_total_usd = result.cost_total_usd;
  return nb::cast(std::move(out));
}

void register_workflow_result(nb::module_& m) {
  using R = PyWorkflowResult;
  // nanobind's own properties: their getters refuse a None receiver with nanobind's text.
  bridge::RecordClass<R, bridge::NoneReceiver::kRefused> cls(m, "WorkflowResult", kResultDoc);
  using bridge::Converted;
  // The converters follow the order of the nb::arg entries, which Python callers also see as
  // positional order. cost_total_usd has no converter and is read directly as a double.
  cls.init<Converted<&R::event, &event_object_arg>{}, Converted<&R::registry, &registry_arg>{},
           Converted<&R::usage, &usage_arg>{}, &R::cost_total_usd>(
      nb::arg("event").none(), nb::arg("session_refs").none() = nb::none(), nb::arg("usage_total").none() = nb::none(),
      nb::arg("cost_total_usd").none() = 0.0,
      nb::sig("def __init__(self, event, session_refs=None, usage_total=None, cost_total_usd=0.0)"));
  cls.field<&R::event>("event")
      .getter("result",
              [](const R& r) {
                // Markers resolve through the event's own registry; `session_refs` plays no part.
                const PyEvent& event = event_arg(r.event, "event");
                // The event can be shared with other Python code, so the shared borrow is held
                // until its data has been converted.
                bridge::SharedBorrow borrow(event.borrow.flag);
                return event_data_to_py(event, core_workflow::stop_result_of(event.data));
              })
      .getter("event_type", [](const R& r) { return event_arg(r.event, "event").event_type; })
      .field<&R::usage>("usage_total")
      .getter("session_refs", [](const R& r) { return registry_object(r.registry); })
      .field<&R::cost_total_usd>("cost_total_usd");
  // The event is shown as a literal "...", which keeps the text short however large the event's
  // data is.
  cls.repr([](const R& r) {
    return fmt::format("WorkflowResult(event=..., usage_total={}, cost_total_usd={})", r.usage.debug_text(),
                       display_float_text(r.cost_total_usd));
  });
}

}  // namespace travik::python::workflow

// EventEnvelope: an immutable copy of an Event's record with the name of the step that produced it.
#include "base/debug_text.h"
#include "python/bridge/args.h"
#include "python/bridge/instance.h"
#include "python/bridge/record_class.h"
#include "python/families.h"
#include "python/workflow/events.h"

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <optional>

namespace travik::python::workflow {

namespace {

// Holds its own copy of the record, so setting `event_type` on the original Event later does not
// change the envelope.
struct PyEventEnvelope {
  PyEvent event;
  std::optional<std::string> source_step;
};

constexpr const char* kEnvelopeDoc =
    "EventEnvelope(event, source_step=None)\n--\n\n"
    "Wraps an event with metadata for the internal queue.\n\n"
    "Carries the typed event plus the optional name of the step that produced it.\n\n"
    "Python usage:\n\n"
    "    env = EventEnvelope(Event(\"A\", x=1), source_step=\"step_a\")\n"
    "    print(env.event_type)   # A\n"
    "    print(env.source_step)  # step_a\n";

}  // namespace

void register_event_envelope(nb::module_& m) {
  using E = PyEventEnvelope;
  // nanobind's own properties: their getters refuse a None receiver with nanobind's text.
  bridge::RecordClass<E, bridge::NoneReceiver::kRefused> cls(m, "EventEnvelope", kEnvelopeDoc);
  cls.def(
      "__init__",
      [](E* self, nb::handle event, nb::handle source_step) {
        // `wrapped` points into the caller's Python object, so what the envelope keeps has to be
        // copied out of it.
        const PyEvent& wrapped = event_arg(event, "event");
        PyEvent copy;
        {
          // Copied under a shared borrow so that no setter changes the record halfway. The borrow
          // flag is not passed on, and the copy starts unborrowed.
          bridge::SharedBorrow borrow(wrapped.borrow.flag);
          copy = PyEvent{wrapped.event_type, wrapped.data, wrapped.registry};
        }
        auto step = bridge::arg_opt_str(source_step, "source_step");
        // Built last: a wrong `event` or `source_step` raises above, before anything is
        // constructed in `self`.
        new (self) E{std::move(copy), std::move(step)};
      },
      nb::arg("event").none(), nb::arg("source_step").none() = nb::none(),
      nb::sig("def __init__(self, event, source_step=None)"));
  // Reading `event` builds a new Event from a copy of the record, so `env.event is env.event` is
  // False and changes to the returned object stay out of the envelope.
  cls.getter("event", [](const E& e) { return make_event_object(e.event); })
      .getter("event_type", [](const E& e) { return e.event.event_type; })
      .cast_field<&E::source_step>("source_step");
  cls.repr([](const E& e) {
    return fmt::format("EventEnvelope(event_type='{}', source_step={})", e.event.event_type,
                       debug_optional(e.source_step));
  });
}

}  // namespace travik::python::workflow

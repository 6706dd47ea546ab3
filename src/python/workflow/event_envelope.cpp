// EventEnvelope: an immutable copy of an Event's record with the name of the step that produced it.
#include "base/debug_text.h"
#include "python/bridge/args.h"
#include "python/bridge/instance.h"
#include "python/families.h"
#include "python/workflow/events.h"

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <optional>

namespace travik::python::workflow {

namespace {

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

const PyEventEnvelope& of(nb::handle self) { return bridge::self_instance<PyEventEnvelope>(self); }

}  // namespace

void register_event_envelope(nb::module_& m) {
  nb::class_<PyEventEnvelope>(m, "EventEnvelope", kEnvelopeDoc, nb::is_final())
      .def(
          "__init__",
          [](PyEventEnvelope* self, nb::handle event, nb::handle source_step) {
            const PyEvent& wrapped = event_arg(event, "event");
            PyEvent copy;
            {
              bridge::SharedBorrow borrow(wrapped.borrow.flag);
              copy = PyEvent{wrapped.event_type, wrapped.data, wrapped.registry};
            }
            auto step = bridge::arg_opt_str(source_step, "source_step");
            new (self) PyEventEnvelope{std::move(copy), std::move(step)};
          },
          nb::arg("event").none(), nb::arg("source_step").none() = nb::none(),
          nb::sig("def __init__(self, event, source_step=None)"))
      .def_prop_ro("event", [](nb::handle self) { return make_event_object(of(self).event); })
      .def_prop_ro("event_type", [](nb::handle self) { return of(self).event.event_type; })
      .def_prop_ro("source_step", [](nb::handle self) { return of(self).source_step; })
      .def("__repr__", [](nb::handle self) {
        const auto& envelope = of(self);
        return fmt::format("EventEnvelope(event_type='{}', source_step={})", envelope.event.event_type,
                           debug_optional(envelope.source_step));
      });
  nb::type<PyEventEnvelope>().attr("__module__") = "builtins";
}

}  // namespace travik::python::workflow

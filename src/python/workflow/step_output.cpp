// StepOutput (the three terminal results of a step body, as a value for Python code) and StepRegistration
// (read-only metadata of one engine step registration).
#include "python/workflow/step_output.h"

#include "base/debug_text.h"
#include "python/bridge/gc_slots.h"
#include "python/bridge/args.h"
#include "python/bridge/classes.h"
#include "python/bridge/instance.h"
#include "python/bridge/record_class.h"
#include "python/families.h"
#include "python/workflow/events.h"

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace travik::python::workflow {

namespace {

// Binds two read-back value classes for Python. The StepOutput factories check their arguments
// with event_arg and store references to the caller's own objects next to a kind tag; the
// accessors and the repr only read that pair. StepRegistration runs the other way: native code
// wraps an engine record by value and Python reads its metadata. register_step_output adds both
// classes to the module, and must have run before make_step_registration_object is used, because
// nanobind can only cast a type that is already bound.
enum class OutputKind : std::uint8_t { Single, Multiple, None };

// The factories keep kind and events in agreement: Single carries exactly one object, None carries
// none, and Multiple carries as many as its sequence had. The defaults alone already form a valid
// None output.
struct PyStepOutput {
  OutputKind kind = OutputKind::None;
  std::vector<nb::object> events;  // the objects the factory received
};

constexpr const char* kStepOutputDoc =
    "One of three terminal results from a step body.\n\n"
    "Mirrors the engine's step output:\n\n"
    "* Single: one outbound event, routed normally.\n"
    "* Multiple: a fan-out of events; every entry is dispatched.\n"
    "* None: side effect only; the workflow loop produces no downstream events from the step.\n\n"
    "Build one with ``StepOutput.single(event)``, ``StepOutput.multiple([...])`` or ``StepOutput.none()``,\n"
    "and read it back with ``kind`` and ``events()``.";
constexpr const char* kStepRegistrationDoc =
    "Read-only metadata for a step registered on a workflow.\n\n"
    "Wraps the engine's step registration so callers can list the steps that will run, the event types\n"
    "they accept and emit, and their concurrency limit. The handler is not exposed, since it cannot cross\n"
    "into Python; every other field has a getter.";

const char* kind_text(OutputKind kind) {
  switch (kind) {
    case OutputKind::Single: return "single";
    case OutputKind::Multiple: return "multiple";
    case OutputKind::None: return "none";
  }
  // The switch has no default, so a compiler can warn when a new enumerator lacks a case; this
  // return covers a value outside the enumerators.
  return "none";
}

void register_step_output_class(nb::module_& m) {
  // The carried events reach Python objects that may reach back: take part in cycle collection.
  bridge::RecordClass<PyStepOutput> cls(m, "StepOutput", kStepOutputDoc,
                                        nb::type_slots(bridge::gc_slots<&PyStepOutput::events>()));
  cls.def_static(
      "single",
      [](nb::handle event) {
        // Called only for its check; the original object is what gets stored. `.none()` on the
        // argument lets a Python None get this far, so event_arg decides about it.
        event_arg(event, "event");
        // Borrowing takes a new reference, so the event stays alive as long as the output does,
        // even after the caller drops its own.
        return PyStepOutput{OutputKind::Single, {nb::borrow(event)}};
      },
      nb::arg("event").none(), nb::sig("def single(event)"), "Construct a single-event output.");
  cls.def_static(
      "multiple",
      [](nb::handle events) {
        auto items = bridge::arg_sequence_items(events, "events");
        // Every item is checked before the output is made, so a refused third item of five leaves
        // no partial result. The error names the argument, not the position.
        for (const auto& item : items) event_arg(item, "events");
        return PyStepOutput{OutputKind::Multiple, std::move(items)};
      },
      nb::arg("events").none(), nb::sig("def multiple(events)"), "Construct a fan-out output from a list of events.");
  cls.def_static(
      "none", [] { return PyStepOutput{}; }, nb::sig("def none()"), "Construct a no-output result (side-effect only).");
  cls.getter(
      "kind", [](const PyStepOutput& output) { return kind_text(output.kind); },
      "The kind of output: \"single\", \"multiple\" or \"none\".");
  cls.method(
         "is_none", [](const PyStepOutput& output) { return output.kind == OutputKind::None; },
         "True only for the side-effect-only output.")
      .method(
          "events",
          [](const PyStepOutput& output) {
            // Callers may append to or clear this list without changing the output, but the event
            // objects in it are the shared originals.
            nb::list out;
            for (const auto& event : output.events) out.append(event);
            return out;
          },
          "A new list of the carried event objects.");
  cls.repr([](const PyStepOutput& output) {
    // Only the number of events is shown (1 for single, 0 for none), so printing an output never
    // runs an event's own repr.
    return fmt::format("StepOutput(kind={}, count={})", debug_quoted(kind_text(output.kind)), output.events.size());
  });
}

void register_step_registration_class(nb::module_& m) {
  using R = travik::workflow::StepRegistration;
  // The accessors below take the engine record R, not the PyStepRegistration around it. No
  // constructor is bound here.
  bridge::RecordClass<PyStepRegistration> cls(m, "StepRegistration", kStepRegistrationDoc);
  cls.getter(
         "name", [](const R& r) { return r.name; }, "Human-readable name for this step.")
      .field<&R::accepts>("accepts", "Event type identifiers this step accepts; they match ``Event.event_type``.")
      .field<&R::emits>("emits", "Event type identifiers this step may emit; informational only, not enforced.")
      .getter(
          "max_concurrency", [](const R& r) { return static_cast<std::uint64_t>(r.max_concurrency); },
          "The most invocations of this step that run at once; 0 means unlimited.");
  cls.repr([](const R& r) {
    return fmt::format("StepRegistration(name={}, accepts={}, emits={}, max_concurrency={})", debug_quoted(r.name),
                       debug_quoted_list(r.accepts), debug_quoted_list(r.emits), r.max_concurrency);
  });
}

}  // namespace

nb::object make_step_registration_object(travik::workflow::StepRegistration registration) {
  // The record is moved into the new Python object, which then owns it independently of the
  // workflow it came from.
  return nb::cast(PyStepRegistration{std::move(registration)});
}

void register_step_output(nb::module_& m) {
  register_step_output_class(m);
  register_step_registration_class(m);
}

}  // namespace travik::python::workflow

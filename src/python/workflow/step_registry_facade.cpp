// Python class StepDeserializerRegistry and the functions lookup_step_builder and register_step_builder: a
// read-only view of the process-wide step-builder registry.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>

#include <fmt/format.h>

#include "python/bridge/errors.h"
#include "python/bridge/args.h"
#include "python/bridge/classes.h"
#include "python/bridge/instance.h"
#include "python/bridge/record_class.h"
#include "python/bridge/py_text.h"
#include "python/families.h"
#include "workflow/step_registry.h"

namespace nb = nanobind;

namespace travik::python::workflow {
namespace {

// Answers questions about registered step builders by asking the engine's registry anew on every
// call. The class carries no state, so its instances and the module function lookup_step_builder
// give the same answers through the same helpers. Registration from Python is bound as well, but
// it ends in a not-implemented error after its id is checked.
struct PyStepDeserializerRegistry {};

constexpr const char* kFacadeDoc =
    "StepDeserializerRegistry()\n--\n\n"
    "Python-visible handle to the process-global step registry.\n\n"
    "A thin introspection facade over the registry's free functions, constructible for convenience:\n"
    "every instance is equivalent and shares the same global state.";

constexpr const char* kRegisterRefusal =
    "register_step_builder from Python is not yet supported: the core registry needs a native builder "
    "function, which cannot be made from a Python callable. Register builders natively, through the "
    "engine's own step declarations or its register_step_builder function.";

// The registration the builder makes is dropped at once: only presence is reported.
bool is_registered(nb::handle step_id) {
  std::string id = bridge::arg_str(step_id, "step_id");
  // An id with no builder gives an empty optional, so the answer is False and not an error.
  return travik::workflow::lookup_step_builder(id).has_value();
}

// The list is a snapshot: a builder registered later shows up only in a new call.
nb::list step_id_list() {
  nb::list ids;
  for (const auto& id : travik::workflow::registered_step_ids()) ids.append(bridge::py_str(id));
  return ids;
}

// Counts the same ids that step_id_list returns, so with three registered ids `len` gives 3 and
// `is_empty` gives False.
std::size_t step_count() { return travik::workflow::registered_step_ids().size(); }

}  // namespace

void register_step_registry_facade(nb::module_& m) {
  using R = PyStepDeserializerRegistry;
  using Cls = bridge::RecordClass<R>;
  // The registry is process-wide: instances hold nothing, their methods only check the receiver.
  {
    Cls cls(m, "StepDeserializerRegistry", kFacadeDoc);
    cls.def(nb::init<>());
    cls.def(
        "contains",
        [](nb::handle self, nb::handle step_id) {
          // This lambda takes a raw handle, unlike its siblings with a typed receiver, so the type
          // of self must be checked by hand. It comes first, so a wrong receiver is reported
          // before a bad step_id.
          Cls::of(self);
          return is_registered(step_id);
        },
        nb::arg("step_id").none(), nb::sig("def contains(self, step_id)"),
        "Return `True` if a builder is registered under `step_id`.");
    // `len` is bound as an ordinary method name, so callers write `registry.len()`.
    cls.method(
           "step_ids", [](const R&) { return step_id_list(); },
           "Return every registered step ID. Order is unspecified.")
        .method(
            "is_empty", [](const R&) { return step_count() == 0; }, "Whether the registry has any registered builders.")
        .method(
            "len", [](const R&) { return step_count(); },
            "Number of registered step builders in the process-global registry.");
    // The count is read when the repr is made, so one instance can print differently as the
    // registry grows.
    cls.repr([](const R&) { return fmt::format("StepDeserializerRegistry(len={})", step_count()); });
  }

  // Shares is_registered with `contains`, which keeps the two from disagreeing.
  m.def(
      "lookup_step_builder", [](nb::handle step_id) { return is_registered(step_id); }, nb::arg("step_id").none(),
      nb::sig("def lookup_step_builder(step_id)"),
      "Return `True` if a builder is registered under `step_id`.\n\n"
      "The registration the registry makes is not exposed to Python, so this reports presence only.");
  m.def(
      "register_step_builder",
      [](nb::handle _step_id, nb::handle /*_builder*/) {
        // The id is checked before the refusal, so an id that arg_str rejects gets the argument
        // error instead. The builder is never looked at. The underscored names are the Python
        // keyword names, so renaming them would break keyword callers.
        bridge::arg_str(_step_id, "_step_id");
        bridge::raise_not_implemented(kRegisterRefusal);
      },
      nb::arg("_step_id").none(), nb::arg("_builder").none(), nb::sig("def register_step_builder(_step_id, _builder)"),
      "Register a step builder: not supported from Python.\n\n"
      "The binding rejects Python callables, because the core registry needs a native builder function;\n"
      "from Python the registry can only be inspected.");
}

}  // namespace travik::python::workflow

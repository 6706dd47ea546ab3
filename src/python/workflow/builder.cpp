// WorkflowBuilder: configures a Workflow one option at a time, in place, and makes independent Workflows from
// its state with build(). Workflow.builder(name) is its second entry point.
#include "base/debug_text.h"
#include "python/bridge/gc_slots.h"
#include "python/bridge/errors.h"
#include "python/bridge/args.h"
#include "python/bridge/borrow.h"
#include "python/bridge/instance.h"
#include "python/bridge/record_class.h"
#include "python/decorators/configs.h"
#include "python/families.h"
#include "python/workflow/step_decorator.h"
#include "python/workflow/sub_workflow.h"
#include "python/workflow/workflow_class.h"

#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace travik::python::workflow {

namespace core_workflow = travik::workflow;

namespace {

constexpr const char* kBuilderDoc =
    "WorkflowBuilder(name)\n--\n\n"
    "A fluent builder for a ``Workflow``.\n\n"
    "Every configuration method changes the builder and returns ``self``, so calls can be chained;\n"
    "``build()`` produces a ready-to-run ``Workflow``.";
constexpr const char* kWorkflowBuilderStaticDoc =
    "Create a fluent ``WorkflowBuilder`` for the given name, to configure a workflow piecemeal instead of\n"
    "passing every option to the ``Workflow`` constructor:\n\n"
    "    wf = Workflow.builder(\"my-wf\").step(my_step).timeout(60.0).build()\n";

// Holds the options between calls. Steps are kept as owning references to the Python objects, in
// three lists by kind: order is kept within a list, but how calls of different kinds were
// interleaved is not recorded.
struct PyWorkflowBuilder {
  std::string name;
  // Starts out holding the default limit. An empty optional means no limit at all, which is what
  // no_timeout sets, so "never configured" and "unlimited" are different states.
  std::optional<double> timeout = kDefaultRunTimeoutSeconds;
  std::vector<nb::object> steps;
  std::vector<nb::object> sub_workflow_steps;
  std::vector<nb::object> parallel_steps;
  std::optional<core_workflow::Duration> step_timeout;
  nb::object checkpoint_store;
  // Null means that no retry configuration is set on the workflow. That differs from no_retry,
  // which stores a real configuration with max_retries 0.
  core_workflow::SharedRetryConfig retry_config;
  bool auto_publish_events = true;
  bool checkpoint_after_step = false;
  bool history = false;
  core_workflow::SessionPausePolicy session_pause_policy = core_workflow::SessionPausePolicy::PickleOrError;
  // Configuration methods take this exclusively and build() takes it shared, so the two cannot
  // overlap on one builder.
  bridge::BorrowFlag borrow{0};
};

// A bool, or a NumPy boolean scalar (numpy.bool_, named numpy.bool from NumPy 2); ints are refused.
bool arg_flag(nb::handle value, const char* argument) {
  // NumPy scalars are recognised by their type's module and name, so numpy need not be imported.
  // numpy.bool_(True) matches "numpy" and "bool_" and yields true; numpy.int64(1) matches the
  // module but not the name, and a plain 1 fails on the module, so both go on to arg_bool.
  if (!PyBool_Check(value.ptr())) {
    nb::handle type = value.type();
    if (nb::hasattr(type, "__module__") && nb::str(type.attr("__module__")).equal(nb::str("numpy"))) {
      std::string name = nb::cast<std::string>(nb::str(type.attr("__name__")));
      if (name == "bool_" || name == "bool") {
        int truth = PyObject_IsTrue(value.ptr());
        // A negative result means that a Python error is already set; python_error picks it up and
        // carries it to the caller.
        if (truth < 0) throw nb::python_error();
        return truth == 1;
      }
    }
  }
  // Real bools come here as well as every unrecognised type, so the error for a bad value is
  // worded in one place.
  return bridge::arg_bool(value, argument);
}

// Makes an explicit "zero retries" configuration. It must be an object and not a null pointer,
// because null already stands for "nothing configured".
std::shared_ptr<const retry::RetryConfig> no_retry_config() {
  retry::RetryConfig config;
  config.max_retries = 0;
  return std::make_shared<const retry::RetryConfig>(config);
}

// Copies the settings into a new record and leaves the builder as it is, so build() can be called
// repeatedly. Later calls on the builder do not alter the lists of a Workflow already built,
// though the step objects in them are shared.
nb::object build(const PyWorkflowBuilder& builder) {
  // One entry in any of the three lists is enough: a workflow made only of sub-workflow steps
  // passes.
  if (builder.steps.empty() && builder.sub_workflow_steps.empty() && builder.parallel_steps.empty()) {
    bridge::raise_value_error("workflow must have at least one step");
  }
  PyWorkflow record;
  record.name = builder.name;
  record.steps = builder.steps;
  record.sub_workflow_steps = builder.sub_workflow_steps;
  record.parallel_steps = builder.parallel_steps;
  record.timeout = builder.timeout;
  // Derived from the same optional as timeout so that the two fields agree: 60.0 gives false, and
  // an empty timeout after no_timeout() gives true.
  record.unlimited = !builder.timeout.has_value();
  record.step_timeout = builder.step_timeout;
  record.retry_config = builder.retry_config;
  record.auto_publish_events = builder.auto_publish_events;
  record.session_pause_policy = builder.session_pause_policy;
  // Has to come after the three lists are filled and before the record is moved into its Python
  // object. It works on the record's own lists, not the builder's.
  prepare_steps(record);
  return nb::cast(std::move(record));
}

// The count covers the list filled by step() alone. A builder with one step and two sub-workflow
// steps prints steps=1.
std::string builder_repr(const PyWorkflowBuilder& builder) {
  return fmt::format("WorkflowBuilder(name={}, steps={}, timeout={})", debug_quoted(builder.name), builder.steps.size(),
                     debug_optional(builder.timeout, [](double v) { return debug_float_text(v); }));
}

}  // namespace

void register_workflow_builder(nb::module_& m) {
  using B = PyWorkflowBuilder;
  // Steps reach their functions' modules and the checkpoint store may reach back: take part in cycle collection.
  bridge::RecordClass<B, bridge::NoneReceiver::kRefused> cls(
      m, "WorkflowBuilder", kBuilderDoc,
      nb::type_slots(bridge::gc_slots<&B::steps, &B::sub_workflow_steps, &B::parallel_steps, &B::checkpoint_store>()));
  cls.def(
      "__init__",
      [](B* self, nb::handle name) {
        // The name is converted before anything is constructed: nanobind passes raw storage to
        // __init__, so a refused name raises while there is no half-made object to destroy.
        auto text = bridge::arg_str(name, "name");
        new (self) B();
        self->name = std::move(text);
      },
      nb::arg("name").none(), nb::sig("def __init__(self, name)"));
  cls.cast_field<&B::name>("name");
  // Every configuration method converts its argument under the exclusive borrow and returns the builder.
  cls.chain(
         "step",
         [](B& b, nb::handle registration) {
           // Called for its type check only, and the result is dropped. What is stored is a new
           // reference to the caller's Python object, so its identity is kept, and a wrong type
           // raises before the list changes.
           bridge::arg_instance<PyStepWrapper>(registration, "registration");
           b.steps.push_back(nb::borrow(registration));
         },
         nb::arg("registration").none(), nb::sig("def step(self, registration)"))
      .chain(
          "add_subworkflow_step",
          [](B& b, nb::handle step) {
            // A plain step is refused here, just as step() refuses a sub-workflow step, so each
            // list holds a single type.
            bridge::arg_instance<PySubWorkflowStep>(step, "step");
            b.sub_workflow_steps.push_back(nb::borrow(step));
          },
          nb::arg("step").none(), nb::sig("def add_subworkflow_step(self, step)"))
      .chain(
          "add_parallel_subworkflows",
          [](B& b, nb::handle step) {
            bridge::arg_instance<PyParallelSubWorkflowsStep>(step, "step");
            b.parallel_steps.push_back(nb::borrow(step));
          },
          nb::arg("step").none(), nb::sig("def add_parallel_subworkflows(self, step)"))
      .chain(
          "timeout", [](B& b, nb::handle seconds) { b.timeout = bridge::arg_f64(seconds, "seconds"); },
          nb::arg("seconds").none(), nb::sig("def timeout(self, seconds)"))
      .chain("no_timeout", [](B& b) { b.timeout.reset(); })
      .chain(
          "step_timeout",
          [](B& b, nb::handle seconds) { b.step_timeout = seconds_to_duration(bridge::arg_f64(seconds, "seconds")); },
          nb::arg("seconds").none(), nb::sig("def step_timeout(self, seconds)"))
      .chain("no_step_timeout", [](B& b) { b.step_timeout.reset(); })
      .chain(
          "retry_config",
          [](B& b, nb::handle config) {
            // Every call makes a new immutable configuration and swaps the pointer. Workflows
            // built earlier share the old object and keep it, so reconfiguring the builder does
            // not reach them.
            b.retry_config =
                std::make_shared<const retry::RetryConfig>(decorators::retry_config_required(config, "config"));
          },
          nb::arg("config").none(), nb::sig("def retry_config(self, config)"))
      .chain("no_retry", [](B& b) { b.retry_config = no_retry_config(); })
      .chain("clear_retry_config", [](B& b) { b.retry_config.reset(); })
      .chain(
          "auto_publish_events", [](B& b, nb::handle enabled) { b.auto_publish_events = arg_flag(enabled, "enabled"); },
          nb::arg("enabled").none(), nb::sig("def auto_publish_events(self, enabled)"))
      .chain(
          "session_pause_policy",
          [](B& b, nb::handle policy) {
            // Stores the enum value and not the Python object, so there is nothing here for cycle
            // collection to visit.
            b.session_pause_policy = bridge::arg_instance<PySessionPausePolicy>(policy, "policy").value;
          },
          nb::arg("policy").none(), nb::sig("def session_pause_policy(self, policy)"))
      .chain(
          "checkpoint_store", [](B& b, nb::handle store) { b.checkpoint_store = nb::borrow(store); },
          nb::arg("store").none(), nb::sig("def checkpoint_store(self, store)"))
      .chain(
          "checkpoint_after_step",
          [](B& b, nb::handle enabled) { b.checkpoint_after_step = arg_flag(enabled, "enabled"); },
          nb::arg("enabled").none(), nb::sig("def checkpoint_after_step(self, enabled)"))
      .chain("with_history", [](B& b) { b.history = true; });
  // Not a chain method, since it returns the new Workflow instead of the builder and needs only
  // shared access.
  cls.def("build", [](nb::handle self) {
    B& builder = bridge::self_instance<B>(self);
    // Held until build returns, which keeps a configuration method from changing the lists while
    // they are being copied.
    bridge::SharedBorrow hold(builder.borrow);
    return build(builder);
  });
  cls.repr(builder_repr);

  // Attaches a plain function to the Workflow class, called without an instance. PyWorkflow must
  // already be registered, as its type object serves as the scope.
  nb::cpp_function_def(
      [](nb::handle name) {
        auto text = bridge::arg_str(name, "name");
        // Calls the Python class instead of casting a C++ value, so construction goes through the
        // same __init__ as WorkflowBuilder(name). Passing the length keeps a name with an embedded
        // NUL whole.
        return nb::type<PyWorkflowBuilder>()(nb::str(text.c_str(), text.size()));
      },
      nb::scope(nb::type<PyWorkflow>()), nb::name("builder"), nb::arg("name").none(), nb::sig("def builder(name)"),
      kWorkflowBuilderStaticDoc);
}

}  // namespace travik::python::workflow

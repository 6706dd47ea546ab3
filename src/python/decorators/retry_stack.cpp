// RetryStack (the retry policies of four scopes, resolved by precedence) and RetryHttpClient (a marker that
// records a retry policy meant for an HTTP transport).
#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <optional>

#include "base/retry/retry_stack.h"
#include "python/bridge/classes.h"
#include "python/bridge/instance.h"
#include "python/bridge/record_class.h"
#include "python/decorators/configs.h"
#include "python/families.h"

namespace nb = nanobind;

namespace travik::python::decorators {

namespace {

// Each of the four scopes is optional. An unset one is skipped by resolve(), which differs from a
// scope set to a default RetryConfig: that one is set and wins over the scopes below it.
struct PyRetryStack {
  retry::RetryStack record;
};

struct PyRetryHttpClient {
  retry::RetryConfig record;
};

// The scopes' setters name their value `v`.
void register_stack_class(nb::module_& m) {
  using R = retry::RetryStack;
  bridge::RecordClass<PyRetryStack> cls(m, "RetryStack",
                                        "RetryStack(*, provider=None, pipeline=None, workflow=None, step=None)\n--\n\n"
                                        "A snapshot of every scope's retry configuration.\n\n"
                                        "`resolve` takes an optional per-call override; the type is exposed so custom\n"
                                        "orchestrators can drive the resolver.");
  // The member list and the argument list are matched by position, so they must keep the same
  // order. All four have the same type, and a swap would compile and silently store a policy under
  // the wrong scope. kw_only makes Python callers name the scope.
  cls.init<&R::provider, &R::pipeline, &R::workflow, &R::step>(
      nb::kw_only(), nb::arg("provider").none() = nb::none(), nb::arg("pipeline").none() = nb::none(),
      nb::arg("workflow").none() = nb::none(), nb::arg("step").none() = nb::none());
  cls.def(
      "resolve",
      [](nb::handle self, nb::handle call) {
        const R& record = bridge::RecordClass<PyRetryStack>::of(self);
        // None becomes an empty optional, meaning no per-call override. With provider at 2 retries
        // and step at 5, resolve() gives the step policy with 5, and resolve(call) with a policy
        // of 1 gives 1. The record is read on each call, so a scope assigned later counts from the
        // next resolve().
        return retry_config_to_py(record.resolve(bridge::arg_as<std::optional<retry::RetryConfig>>(call, "call")));
      },
      nb::arg("call").none() = nb::none(), nb::sig("def resolve(self, call=None)"),
      "The policy that governs one call: `call` when given, else the first scope set among step, workflow,\n"
      "pipeline and provider, else the RetryConfig defaults.");
  cls.setter_value("v")
      .field_rw<&R::provider>("provider", "Provider-level default (lowest priority).")
      .field_rw<&R::pipeline>("pipeline", "Pipeline-level default.")
      .field_rw<&R::workflow>("workflow", "Workflow-level override.")
      .field_rw<&R::step>("step", "Step-level override (highest priority before per-call).");
  // Shows only whether each scope is set, not its policy. With just `step` given it reads
  // RetryStack(provider=false, pipeline=false, workflow=false, step=true).
  cls.repr([](const R& r) {
    return fmt::format("RetryStack(provider={}, pipeline={}, workflow={}, step={})", r.provider.has_value(),
                       r.pipeline.has_value(), r.workflow.has_value(), r.step.has_value());
  });
}

void register_http_marker(nb::module_& m) {
  bridge::RecordClass<PyRetryHttpClient> cls(m, "RetryHttpClient",
                                             "RetryHttpClient(config=None)\n--\n\n"
                                             "A marker handle that captures the retry configuration one would hand "
                                             "to a\nretrying HTTP transport.");
  cls.def(
      "__init__",
      [](PyRetryHttpClient* self, nb::handle config) {
        // nanobind passes raw storage to `__init__`, so the object is built in place with
        // placement new; assigning to *self would use an object that does not exist yet. If
        // reading the configuration throws, no object has been constructed.
        new (self) PyRetryHttpClient{retry_config_arg(config, "config")};
      },
      nb::arg("config").none() = nb::none());
  // Declared without a setter, so the policy is given once, at construction.
  cls.getter(
      "config", [](const retry::RetryConfig& c) { return retry_config_to_py(c); }, "The captured retry configuration.");
  cls.repr([](const retry::RetryConfig& c) {
    return fmt::format("RetryHttpClient(max_retries={}, initial_delay_ms={})", c.max_retries, c.initial_delay_ms);
  });
}

}  // namespace

// The two classes do not refer to each other, but both pass policies through the RetryConfig
// conversions.
void register_retry_stack(nb::module_& m) {
  register_stack_class(m);
  register_http_marker(m);
}

}  // namespace travik::python::decorators

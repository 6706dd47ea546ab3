// RetryStack (the retry policies of four scopes, resolved by precedence) and RetryHttpClient (a marker that
// records a retry policy meant for an HTTP transport).
#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <optional>

#include "llm/decorators/retry_stack.h"
#include "python/bridge/classes.h"
#include "python/bridge/instance.h"
#include "python/decorators/configs.h"
#include "python/families.h"

namespace nb = nanobind;

namespace travik::python::decorators {

namespace {

struct PyRetryStack {
  llm::decorators::RetryStack record;
};

struct PyRetryHttpClient {
  llm::RetryConfig config;
};

std::optional<llm::RetryConfig> opt_retry_config(nb::handle value, const char* argument) {
  if (value.is_none()) return std::nullopt;
  return retry_config_required(value, argument);
}

nb::object opt_to_py(const std::optional<llm::RetryConfig>& value) {
  return value ? retry_config_to_py(*value) : nb::none();
}

using Scope = std::optional<llm::RetryConfig> llm::decorators::RetryStack::*;

void def_scope(nb::class_<PyRetryStack>& cls, const char* name, Scope scope, const char* doc) {
  bridge::def_property(
      cls, name,
      [scope](nb::handle self) { return opt_to_py(bridge::self_instance<PyRetryStack>(self).record.*scope); },
      [scope](nb::handle self, nb::handle v) {
        auto value = opt_retry_config(v, "v");
        bridge::self_instance<PyRetryStack>(self).record.*scope = value;
      },
      doc, "v");
}

void register_stack_class(nb::module_& m) {
  nb::class_<PyRetryStack> cls(m, "RetryStack", nb::is_final(),
                               "RetryStack(*, provider=None, pipeline=None, workflow=None, step=None)\n--\n\n"
                               "A snapshot of every scope's retry configuration.\n\n"
                               "`resolve` takes an optional per-call override; the type is exposed so custom\n"
                               "orchestrators can drive the resolver.");
  cls.def(
      "__init__",
      [](PyRetryStack* self, nb::handle provider, nb::handle pipeline, nb::handle workflow, nb::handle step) {
        llm::decorators::RetryStack record;
        record.provider = opt_retry_config(provider, "provider");
        record.pipeline = opt_retry_config(pipeline, "pipeline");
        record.workflow = opt_retry_config(workflow, "workflow");
        record.step = opt_retry_config(step, "step");
        new (self) PyRetryStack{record};
      },
      nb::kw_only(), nb::arg("provider").none() = nb::none(), nb::arg("pipeline").none() = nb::none(),
      nb::arg("workflow").none() = nb::none(), nb::arg("step").none() = nb::none());
  cls.def(
      "resolve",
      [](nb::handle self, nb::handle call) {
        const auto& record = bridge::self_instance<PyRetryStack>(self).record;
        return retry_config_to_py(record.resolve(opt_retry_config(call, "call")));
      },
      nb::arg("call").none() = nb::none(), nb::sig("def resolve(self, call=None)"),
      "The policy that governs one call: `call` when given, else the first scope set among step, workflow,\n"
      "pipeline and provider, else the RetryConfig defaults.");
  using R = llm::decorators::RetryStack;
  def_scope(cls, "provider", &R::provider, "Provider-level default (lowest priority).");
  def_scope(cls, "pipeline", &R::pipeline, "Pipeline-level default.");
  def_scope(cls, "workflow", &R::workflow, "Workflow-level override.");
  def_scope(cls, "step", &R::step, "Step-level override (highest priority before per-call).");
  cls.def("__repr__", [](nb::handle self) {
    const auto& r = bridge::self_instance<PyRetryStack>(self).record;
    return fmt::format("RetryStack(provider={}, pipeline={}, workflow={}, step={})", r.provider.has_value(),
                       r.pipeline.has_value(), r.workflow.has_value(), r.step.has_value());
  });
  bridge::finish_class(cls);
}

void register_http_marker(nb::module_& m) {
  nb::class_<PyRetryHttpClient> cls(m, "RetryHttpClient", nb::is_final(),
                                    "RetryHttpClient(config=None)\n--\n\n"
                                    "A marker handle that captures the retry configuration one would hand to a\n"
                                    "retrying HTTP transport.");
  cls.def(
      "__init__",
      [](PyRetryHttpClient* self, nb::handle config) {
        new (self) PyRetryHttpClient{retry_config_arg(config, "config")};
      },
      nb::arg("config").none() = nb::none());
  bridge::def_getter(
      cls, "config",
      [](nb::handle self) { return retry_config_to_py(bridge::self_instance<PyRetryHttpClient>(self).config); },
      "The captured retry configuration.");
  cls.def("__repr__", [](nb::handle self) {
    const llm::RetryConfig& c = bridge::self_instance<PyRetryHttpClient>(self).config;
    return fmt::format("RetryHttpClient(max_retries={}, initial_delay_ms={})", c.max_retries, c.initial_delay_ms);
  });
  bridge::finish_class(cls);
}

}  // namespace

void register_retry_stack(nb::module_& m) {
  register_stack_class(m);
  register_http_marker(m);
}

}  // namespace travik::python::decorators

#include "python/workflow/result.h"

#include "base/float_text.h"
#include "python/bridge/args.h"
#include "python/bridge/instance.h"
#include "python/bridge/py_ref.h"
#include "python/convert/json_value.h"
#include "python/families.h"
#include "python/types/usage.h"
#include "python/workflow/current_session.h"
#include "python/workflow/event_conversions.h"
#include "python/workflow/events.h"
#include "python/workflow/session_registry.h"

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

struct PyWorkflowResult {
  nb::object event;
  core_workflow::SharedRegistry registry;
  events::TokenUsage usage;
  double cost_total_usd = 0.0;
};

PyWorkflowResult& result_of(nb::handle self) { return bridge::self_instance<PyWorkflowResult>(self); }

std::string usage_debug(const events::TokenUsage& u) {
  return fmt::format(
      "TokenUsage {{ prompt_tokens: {}, completion_tokens: {}, total_tokens: {}, reasoning_tokens: {}, "
      "cached_input_tokens: {}, audio_input_tokens: {}, audio_output_tokens: {} }}",
      u.prompt_tokens, u.completion_tokens, u.total_tokens, u.reasoning_tokens, u.cached_input_tokens,
      u.audio_input_tokens, u.audio_output_tokens);
}

llm::TokenUsage to_llm(const events::TokenUsage& usage) { return usage; }

}  // namespace

nb::object make_result_object(const travik::workflow::WorkflowResult& result) {
  PyWorkflowResult out;
  out.registry = result.session_refs ? result.session_refs : std::make_shared<core_workflow::SessionRefRegistry>();
  {
    // The event's session-reference markers resolve against the run's registry.
    ScopedFallbackRegistry current(out.registry);
    out.event = make_event_object(py_event_from_engine_event(*result.event));
  }
  out.usage = result.usage_total;
  out.cost_total_usd = result.cost_total_usd;
  return nb::cast(std::move(out));
}

void register_workflow_result(nb::module_& m) {
  nb::class_<PyWorkflowResult>(m, "WorkflowResult", kResultDoc, nb::is_final())
      .def(
          "__init__",
          [](PyWorkflowResult* self, nb::handle event, nb::handle session_refs, nb::handle usage_total,
             nb::handle cost) {
            event_arg(event, "event");
            auto registry = session_refs.is_none()
                                ? std::make_shared<core_workflow::SessionRefRegistry>()
                                : bridge::arg_instance<PySessionRefRegistry>(session_refs, "session_refs").registry;
            events::TokenUsage usage;
            if (!usage_total.is_none())
              usage = bridge::arg_instance<types::PyTokenUsage>(usage_total, "usage_total").record;
            double total = bridge::arg_f64(cost, "cost_total_usd");
            new (self) PyWorkflowResult{nb::borrow(event), std::move(registry), usage, total};
          },
          nb::arg("event").none(), nb::arg("session_refs").none() = nb::none(),
          nb::arg("usage_total").none() = nb::none(), nb::arg("cost_total_usd").none() = 0.0,
          nb::sig("def __init__(self, event, session_refs=None, usage_total=None, cost_total_usd=0.0)"))
      .def_prop_ro("event", [](nb::handle self) { return result_of(self).event; })
      .def_prop_ro("result",
                   [](nb::handle self) {
                     // Markers resolve through the event's own registry; `session_refs` plays no part.
                     const PyEvent& event = event_arg(result_of(self).event, "event");
                     bridge::SharedBorrow borrow(event.borrow.flag);
                     const Json& payload =
                         event.data.is_object() && event.data.contains("result") ? event.data.at("result") : event.data;
                     if (!event.registry) return convert::json_to_py_with_refs(payload);
                     ScopedFallbackRegistry current(event.registry);
                     return convert::json_to_py_with_refs(payload);
                   })
      .def_prop_ro("event_type", [](nb::handle self) { return event_arg(result_of(self).event, "event").event_type; })
      .def_prop_ro("usage_total",
                   [](nb::handle self) { return nb::cast(types::PyTokenUsage{to_llm(result_of(self).usage)}); })
      .def_prop_ro("session_refs", [](nb::handle self) { return registry_object(result_of(self).registry); })
      .def_prop_ro("cost_total_usd", [](nb::handle self) { return result_of(self).cost_total_usd; })
      .def("__repr__", [](nb::handle self) {
        const auto& r = result_of(self);
        return fmt::format("WorkflowResult(event=..., usage_total={}, cost_total_usd={})", usage_debug(r.usage),
                           display_float_text(r.cost_total_usd));
      });
  nb::type<PyWorkflowResult>().attr("__module__") = "builtins";
}

}  // namespace travik::python::workflow

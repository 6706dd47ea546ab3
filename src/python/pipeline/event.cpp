// PipelineEvent: one workflow event of a stage, tagged with its stage and branch; and the one road from an
// engine pipeline error to Python, PipelineException with the error's text.
#include <nanobind/stl/string.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/debug_text.h"
#include "python/bridge/classes.h"
#include "python/bridge/errors.h"
#include "python/bridge/instance.h"
#include "python/bridge/py_text.h"
#include "python/bridge/record_class.h"
#include "python/families.h"
#include "python/pipeline/pipeline_objects.h"
#include "python/workflow/event_conversions.h"

namespace travik::python::pipeline {

namespace {

// Turns engine pipeline events and errors into what Python sees. py_pipeline_event copies an
// engine event into a plain record, which the handler's stream then wraps as a Python object, and
// raise_pipeline_error ends the current call with an exception. The Python object for the inner
// workflow event is made only when the `event` property is read.
constexpr const char* kPipelineEventDoc =
    "An event emitted by a pipeline stage, tagged with stage/branch information.\n\n"
    "Yielded by the event stream of a ``PipelineHandler``; ``event`` is the workflow event itself.";

}  // namespace

// Only the display text is passed on, not the error's kind, so C++ code that must tell kinds apart
// has to do so before calling this.
void raise_pipeline_error(const core_pipeline::PipelineError& error) {
  bridge::raise_family_error("PipelineError", error.display());
}

PyPipelineEvent py_pipeline_event(const core_pipeline::PipelineEvent& event) {
  PyPipelineEvent out;
  out.stage_name = event.stage_name;
  out.branch_name = event.branch_name;
  out.workflow_run_id = event.workflow_run_id.to_string();
  // The engine event may carry no workflow event; `out.event` then keeps its default-constructed
  // value.
  if (event.event) out.event = workflow::py_event_from_engine_event(*event.event);
  return out;
}

void register_pipeline_event(nb::module_& m) {
  using R = PyPipelineEvent;
  // `event` needs a getter because its stored form must pass through make_event_object, while the
  // other members are exposed as fields.
  bridge::RecordClass<R> cls(m, "PipelineEvent", kPipelineEventDoc);
  cls.field<&R::stage_name>("stage_name", "The name of the stage that produced this event.")
      .field<&R::branch_name>(
          "branch_name", "For parallel stages, the name of the specific branch.\n\n``None`` for sequential stages.")
      .field<&R::workflow_run_id>("workflow_run_id", "The workflow run ID that produced this event.")
      .getter(
          "event", [](const R& e) { return workflow::make_event_object(e.event); }, "The underlying workflow event.")
      .repr([](const R& e) {
        // The run ID and the inner event are left out of the text.
        return fmt::format("PipelineEvent(stage_name={}, branch_name={})", debug_quoted(e.stage_name),
                           debug_optional(e.branch_name));
      });
}

}  // namespace travik::python::pipeline

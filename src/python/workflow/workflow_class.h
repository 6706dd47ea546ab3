#pragma once
// The Python Workflow record and SessionPausePolicy member, shared with the WorkflowBuilder that fills a
// Workflow directly.

#include "python/bridge/async_bridge.h"
#include "python/bridge/errors.h"
#include "python/bridge/flat_release.h"
#include "workflow/step.h"
#include "workflow/workflow.h"

#include <nanobind/nanobind.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace travik::python::bridge {
class CallerLoop;
}

namespace travik::python::workflow {

namespace nb = nanobind;

// The engine's run limit when a workflow names none.
inline constexpr double kDefaultRunTimeoutSeconds = 300.0;

// A workflow's engine form kept across runs, made from its step wrappers as they were at `generation`:
// building the routing table of a long chain per run costs a large part of each step. Only for workflows whose
// steps are all plain step wrappers without a concurrency limit (a limit's semaphore belongs to one run); each
// run gets a copy bound to its caller (its loop, context and home). Holds a reference to each step function,
// listed in `functions` (borrowed) for cycle collection.
struct PreparedSteps {
  std::shared_ptr<const travik::workflow::Workflow> workflow;  // null: the workflow does not qualify
  std::vector<PyObject*> functions;
  std::uint64_t generation = 0;
  bool at_home = false;  // every step is a Python function: runs are routed on their loop's thread
};
int gc_visit(const PreparedSteps& prepared, visitproc visit, void* arg);
void gc_clear(PreparedSteps& prepared);

struct PySessionPausePolicy {
  travik::workflow::SessionPausePolicy value;
};

// Workflows and sub-workflow steps hold each other in a nest of any depth: each drops its children flat.
struct PyWorkflow {
  PyWorkflow() = default;
  PyWorkflow(PyWorkflow&&) = default;
  PyWorkflow& operator=(PyWorkflow&&) = default;
  ~PyWorkflow() {
    bridge::release_flat(sub_workflow_steps);
    bridge::release_flat(parallel_steps);
  }

  std::string name;
  std::vector<nb::object> steps;
  std::optional<double> timeout;
  // Set by WorkflowBuilder.no_timeout(): the run has no time limit at all.
  bool unlimited = false;
  std::optional<travik::workflow::Duration> step_timeout;
  travik::workflow::SharedRetryConfig retry_config;
  bool auto_publish_events = true;
  travik::workflow::SessionPausePolicy session_pause_policy = travik::workflow::SessionPausePolicy::PickleOrError;
  // Filled only by WorkflowBuilder.build(): SubWorkflowStep and ParallelSubWorkflowsStep objects.
  std::vector<nb::object> sub_workflow_steps;
  std::vector<nb::object> parallel_steps;
  // Made when the workflow is made, and again by a run after a step wrapper changed.
  mutable PreparedSteps prepared;
};

// A `retry_config` argument: None holds none, anything else must be a RetryConfig.
travik::workflow::SharedRetryConfig shared_retry_config_arg(nb::handle value, const char* argument);

// Makes `workflow.prepared` anew, its workflow left null where the workflow does not qualify. Lock held; never
// raises.
void prepare_steps(const PyWorkflow& workflow);

// Seconds to a duration, rounded to the nearest nanosecond; out-of-range values raise the internal-failure
// exception with the conversion's text.
inline travik::workflow::Duration seconds_to_duration(double seconds) {
  using travik::workflow::Duration;
  if (std::isnan(seconds) || std::isinf(seconds) || seconds >= 18446744073709551616.0)
    bridge::raise_panic("cannot convert float seconds to Duration: value is either too big or NaN");
  if (seconds < 0) bridge::raise_panic("cannot convert float seconds to Duration: value is negative");
  long double nanos = std::nearbyint(static_cast<long double>(seconds) * 1e9L);
  if (nanos > static_cast<long double>(std::numeric_limits<Duration::rep>::max())) return Duration::max();
  return Duration(static_cast<Duration::rep>(nanos));
}

// The run limit an engine workflow built from `workflow` gets: none when unlimited, else its timeout or the
// engine's default.
inline std::optional<travik::workflow::Duration> run_time_limit(const PyWorkflow& workflow) {
  if (workflow.unlimited) return std::nullopt;
  return seconds_to_duration(workflow.timeout.value_or(kDefaultRunTimeoutSeconds));
}

// A fresh engine workflow from `workflow`, its Python steps bound to `caller`'s loop and context (each run,
// and each pipeline stage that runs it, gets its own): plain steps, then sub-workflow steps, then parallel steps. A
// build failure raises; a nest deeper than the engine's bound is refused before its next level is built. Lock
// held.
std::shared_ptr<travik::workflow::Workflow> build_core_workflow(const PyWorkflow& workflow,
                                                                const bridge::CallerLoop& caller);

}  // namespace travik::python::workflow

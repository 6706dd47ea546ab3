#pragma once
// SubWorkflowStep and ParallelSubWorkflowsStep: value holders that a workflow turns into the engine's
// sub-workflow and parallel sub-workflow steps each time it is built for a run.

#include "python/bridge/async_bridge.h"
#include "python/workflow/workflow_class.h"
#include "workflow/step.h"
#include "workflow/workflow.h"

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <vector>

namespace travik::python::workflow {

namespace nb = nanobind;

struct PySubWorkflowStep {
  std::string name;
  std::vector<std::string> accepts;
  std::vector<std::string> emits;
  std::optional<travik::workflow::Duration> timeout;
  nb::object workflow;  // a Workflow, shared with the caller
  travik::workflow::SharedRetryConfig retry_config;
};

struct PyParallelSubWorkflowsStep {
  std::string name;
  std::vector<std::string> accepts;
  std::vector<std::string> emits;
  std::vector<nb::object> branches;  // SubWorkflowStep objects, in the order given
  travik::workflow::JoinStrategy join_strategy = travik::workflow::JoinStrategy::WaitAll;
};

// Appends the workflow's sub-workflow steps, then its parallel steps, each child built afresh for `caller`.
// A child that fails to build raises its error; the children are built at level `depth` + 1. Lock held.
travik::workflow::WorkflowBuilder add_sub_workflow_steps(travik::workflow::WorkflowBuilder builder,
                                                         const PyWorkflow& workflow, const bridge::CallerLoop& caller,
                                                         std::size_t depth);

}  // namespace travik::python::workflow

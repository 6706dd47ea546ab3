#pragma once
// SubWorkflowStep and ParallelSubWorkflowsStep: value holders that a workflow turns into the engine's
// sub-workflow and parallel sub-workflow steps each time it is built for a run.

#include "python/bridge/async_bridge.h"
#include "python/bridge/flat_release.h"
#include "python/workflow/workflow_class.h"
#include "workflow/step.h"
#include "workflow/workflow.h"

#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace travik::python::workflow {

namespace nb = nanobind;

struct PySubWorkflowStep {
  PySubWorkflowStep() = default;
  PySubWorkflowStep(PySubWorkflowStep&&) = default;
  PySubWorkflowStep& operator=(PySubWorkflowStep&&) = default;
  ~PySubWorkflowStep() { bridge::release_flat(workflow); }

  std::string name;
  std::vector<std::string> accepts;
  std::vector<std::string> emits;
  std::optional<travik::workflow::Duration> timeout;
  nb::object workflow;  // a Workflow, shared with the caller
  travik::workflow::SharedRetryConfig retry_config;
};

struct PyParallelSubWorkflowsStep {
  PyParallelSubWorkflowsStep() = default;
  PyParallelSubWorkflowsStep(PyParallelSubWorkflowsStep&&) = default;
  PyParallelSubWorkflowsStep& operator=(PyParallelSubWorkflowsStep&&) = default;
  ~PyParallelSubWorkflowsStep() { bridge::release_flat(branches); }

  std::string name;
  std::vector<std::string> accepts;
  std::vector<std::string> emits;
  std::vector<nb::object> branches;  // SubWorkflowStep objects, in the order given
  travik::workflow::JoinStrategy join_strategy = travik::workflow::JoinStrategy::WaitAll;
};

// The workflows that `workflow`'s sub-workflow steps run: each sub-workflow step's, then each parallel step's
// branches in order. A workflow appearing twice is listed twice: each place gets its own build.
std::vector<const PyWorkflow*> child_workflows(const PyWorkflow& workflow);

// Appends the workflow's sub-workflow steps, then its parallel steps, running `children`: the engine workflows
// built for this build from child_workflows(workflow), in its order. Lock held.
travik::workflow::WorkflowBuilder add_sub_workflow_steps(
    travik::workflow::WorkflowBuilder builder, const PyWorkflow& workflow,
    std::vector<std::shared_ptr<travik::workflow::Workflow>> children);

}  // namespace travik::python::workflow

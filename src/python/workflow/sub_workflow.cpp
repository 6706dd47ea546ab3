// SubWorkflowStep and ParallelSubWorkflowsStep: unchanging descriptions of steps that run other workflows.
// Every build of the parent turns them into engine steps, building each child workflow afresh, so a run sees
// the child workflows as they are at that moment.
#include "python/workflow/sub_workflow.h"

#include "base/debug_text.h"
#include "base/json/boxed_json.h"
#include "events/builtin_events.h"
#include "events/event_types.h"
#include "python/bridge/gc_slots.h"
#include "python/bridge/args.h"
#include "python/bridge/instance.h"
#include "python/bridge/record_class.h"
#include "python/decorators/configs.h"
#include "python/families.h"
#include "python/workflow/sub_workflow_join_strategy.h"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string_view>

namespace travik::python::workflow {

namespace core_workflow = travik::workflow;

namespace {

// Turns Python arguments into plain step records when a step is constructed, and those records
// into engine steps when a parent workflow is built. For a build, child_workflows lists the
// children needed, the caller builds them, and add_sub_workflow_steps consumes the built children.
// The two are matched by position only: first the single sub-workflow steps, then the branches of
// each parallel step in turn. Both functions must therefore walk the steps in the same order, and
// a change to one needs the same change in the other.
constexpr const char* kSubWorkflowStepDoc =
    "SubWorkflowStep(name, accepts, emits, workflow, timeout=None, retry_config=None)\n--\n\n"
    "A step that delegates to another ``Workflow``.\n\n"
    "The parent's event loop runs the child workflow: the parent event is converted to JSON for the child's\n"
    "input, and the child's terminal ``StopEvent.result`` is wrapped into a ``DynamicEvent`` named\n"
    "\"<step_name>::output\" for the parent. ``timeout`` limits one attempt of the child run, in seconds;\n"
    "``retry_config`` is the step's own retry policy.";
constexpr const char* kParallelDoc =
    "ParallelSubWorkflowsStep(name, accepts, emits, branches, join_strategy=None)\n--\n\n"
    "A step that fans out into parallel sub-workflow branches.\n\n"
    "Each branch is a ``SubWorkflowStep`` and all of them run concurrently. ``join_strategy`` decides whether\n"
    "the parent waits for all branches (``JoinStrategy.WaitAll``, the default) or only for the first to\n"
    "complete (``JoinStrategy.FirstCompletes``).";

// The result holds views, not copies, so each name is interned rather than viewed inside the
// Python step's own strings, which may be destroyed before the engine step is. Order and
// duplicates are kept.
std::vector<std::string_view> interned(const std::vector<std::string>& names) {
  std::vector<std::string_view> out;
  out.reserve(names.size());
  for (const auto& name : names) out.push_back(events::intern_event_type(name));
  return out;
}

// A list of names: a str or a non-sequence is refused, every item must be a str.
std::vector<std::string> name_list_arg(nb::handle value, const char* argument) {
  // Must come before the item check: a str is itself a sequence of strs, so "ab" could otherwise
  // pass as the two names "a" and "b".
  bridge::require_sequence(value, argument);
  return bridge::arg_str_list(value, argument);
}

// Keeps a reference to the Python workflow itself, not a built one. The type check here is what
// lets child_workflows use inst_ptr later, which does no checking of its own.
nb::object workflow_arg(nb::handle value, const char* argument) {
  bridge::arg_instance<PyWorkflow>(value, argument);
  return nb::borrow(value);
}

std::vector<nb::object> branches_arg(nb::handle value, const char* argument) {
  bridge::require_sequence(value, argument);
  std::vector<nb::object> branches = bridge::arg_sequence_items(value, argument);
  // Only SubWorkflowStep objects pass, so a parallel step cannot itself be a branch. The later
  // inst_ptr calls on branches rely on this check.
  for (const auto& branch : branches) bridge::arg_instance<PySubWorkflowStep>(branch, argument);
  return branches;
}

std::optional<core_workflow::Duration> opt_duration(std::optional<double> seconds) {
  // None stays empty and so means no timeout; it is not turned into a zero duration.
  if (!seconds) return std::nullopt;
  return seconds_to_duration(*seconds);
}

// `child` is the already built workflow for this step; ownership moves into the engine step. Used
// for single steps and for the branches of parallel ones.
core_workflow::SubWorkflowStep engine_step(const PySubWorkflowStep& step,
                                           std::shared_ptr<core_workflow::Workflow> child) {
  core_workflow::SubWorkflowStep out;
  out.accepts = interned(step.accepts);
  out.emits = interned(step.emits);
  out.workflow = std::move(child);
  out.name = step.name;
  // Sets up the JSON conversion that the class text describes: for a step named "fetch", the
  // parent receives the child's result as "fetch::output".
  out.map_events_as_json();
  out.timeout = step.timeout;
  // The config is copied into a new const object, so the engine step does not depend on the
  // lifetime of the Python step's one. Without a config the field keeps its default.
  if (step.retry_config) out.retry_config = std::make_shared<const retry::RetryConfig>(*step.retry_config);
  return out;
}

// `next` is the first of the built children for the branches, each taken in turn.
core_workflow::ParallelSubWorkflowsStep engine_parallel_step(
    const PyParallelSubWorkflowsStep& step, std::vector<std::shared_ptr<core_workflow::Workflow>>::iterator& next) {
  core_workflow::ParallelSubWorkflowsStep out;
  out.accepts = interned(step.accepts);
  out.emits = interned(step.emits);
  out.branches.reserve(step.branches.size());
  for (const auto& branch : step.branches)
    out.branches.push_back(engine_step(*nb::inst_ptr<PySubWorkflowStep>(branch), std::move(*next++)));
  out.name = step.name;
  out.join_strategy = step.join_strategy;
  return out;
}

// nanobind's own properties: their getters refuse a None receiver with nanobind's text.
template <class Step>
using StepClass = bridge::RecordClass<Step, bridge::NoneReceiver::kRefused>;

template <class Step>
void add_common_properties(StepClass<Step>& cls) {
  // The `template` keyword is needed because the type of `cls` depends on Step.
  cls.template field<&Step::name>("name", "The step name.")
      .template field<&Step::accepts>("accepts", "Event type identifiers this step accepts.")
      .template field<&Step::emits>("emits", "Event type identifiers this step may emit.");
}

}  // namespace

// The pointers are borrowed: they stay valid only while the workflow's steps keep their children
// alive. A child used by two steps is listed twice, since each use takes its own slot. One single
// step plus a parallel step with two branches gives three entries: the single step's child, then
// the two branches' children.
std::vector<const PyWorkflow*> child_workflows(const PyWorkflow& workflow) {
  std::vector<const PyWorkflow*> out;
  auto add = [&out](const nb::object& step) {
    out.push_back(nb::inst_ptr<PyWorkflow>(nb::inst_ptr<PySubWorkflowStep>(step)->workflow));
  };
  for (const auto& step : workflow.sub_workflow_steps) add(step);
  for (const auto& step : workflow.parallel_steps) {
    for (const auto& branch : nb::inst_ptr<PyParallelSubWorkflowsStep>(step)->branches) add(branch);
  }
  return out;
}

// `children` must hold one built workflow for each entry of child_workflows(workflow), in that
// order. Two single steps and one parallel step with three branches consume five: 0 and 1 in the
// first loop, 2 to 4 in the second.
core_workflow::WorkflowBuilder add_sub_workflow_steps(core_workflow::WorkflowBuilder builder,
                                                      const PyWorkflow& workflow,
                                                      std::vector<std::shared_ptr<core_workflow::Workflow>> children) {
  auto next = children.begin();
  // Each add call consumes the builder and returns it extended, so the result must be assigned
  // back before the next step is added.
  for (const auto& step : workflow.sub_workflow_steps)
    builder = std::move(builder).add_subworkflow_step(
        engine_step(*nb::inst_ptr<PySubWorkflowStep>(step), std::move(*next++)));
  for (const auto& step : workflow.parallel_steps)
    builder = std::move(builder).add_parallel_subworkflows(
        engine_parallel_step(*nb::inst_ptr<PyParallelSubWorkflowsStep>(step), next));
  return builder;
}

void register_sub_workflow_steps(nb::module_& m) {
  using bridge::Converted, bridge::Staged;
  // The child workflow and the branches reach Python functions and the modules holding them: take part in
  // cycle collection.
  StepClass<PySubWorkflowStep> sub(m, "SubWorkflowStep", kSubWorkflowStepDoc,
                                   nb::type_slots(bridge::gc_slots<&PySubWorkflowStep::workflow>()));
  using Sub = PySubWorkflowStep;
  // The template arguments, the nb::arg list and the signature text describe the same parameters
  // by position, so a new parameter goes into all three at the same place. `timeout` is converted
  // in two stages: first to an optional double, then by opt_duration to an engine duration.
  // `.none()` lets None reach these converters, which decide whether it is acceptable.
  sub.init<&Sub::name, Converted<&Sub::accepts, &name_list_arg>{}, Converted<&Sub::emits, &name_list_arg>{},
           Converted<&Sub::workflow, &workflow_arg>{}, Staged<&Sub::timeout, &bridge::arg_opt_f64, &opt_duration>{},
           Converted<&Sub::retry_config, &shared_retry_config_arg>{}>(
      nb::arg("name").none(), nb::arg("accepts").none(), nb::arg("emits").none(), nb::arg("workflow").none(),
      nb::arg("timeout").none() = nb::none(), nb::arg("retry_config").none() = nb::none(),
      nb::sig("def __init__(self, name, accepts, emits, workflow, timeout=None, retry_config=None)"));
  add_common_properties(sub);
  sub.repr([](const PySubWorkflowStep& step) {
    return fmt::format("SubWorkflowStep(name='{}', accepts={}, emits={})", step.name, debug_quoted_list(step.accepts),
                       debug_quoted_list(step.emits));
  });

  // Each class reports only the references it holds directly: this one its branches, and each
  // branch its own workflow through the slots of SubWorkflowStep.
  StepClass<PyParallelSubWorkflowsStep> parallel(
      m, "ParallelSubWorkflowsStep", kParallelDoc,
      nb::type_slots(bridge::gc_slots<&PyParallelSubWorkflowsStep::branches>()));
  using Parallel = PyParallelSubWorkflowsStep;
  // An omitted join_strategy reaches arg_join_strategy as None, so the default is chosen there and
  // not in this binding.
  parallel.init<&Parallel::name, Converted<&Parallel::accepts, &name_list_arg>{},
                Converted<&Parallel::emits, &name_list_arg>{}, Converted<&Parallel::branches, &branches_arg>{},
                Converted<&Parallel::join_strategy, &arg_join_strategy>{}>(
      nb::arg("name").none(), nb::arg("accepts").none(), nb::arg("emits").none(), nb::arg("branches").none(),
      nb::arg("join_strategy").none() = nb::none(),
      nb::sig("def __init__(self, name, accepts, emits, branches, join_strategy=None)"));
  add_common_properties(parallel);
  // Goes through join_strategy_member so that Python gets its own JoinStrategy member, not the
  // engine's enum value.
  parallel.getter(
      "join_strategy", [](const PyParallelSubWorkflowsStep& step) { return join_strategy_member(step.join_strategy); },
      "The join strategy used to combine branch results.");
  parallel.repr([](const PyParallelSubWorkflowsStep& step) {
    // Shows how many branches there are, not their contents.
    return fmt::format("ParallelSubWorkflowsStep(name='{}', branches={}, join_strategy={})", step.name,
                       step.branches.size(),
                       step.join_strategy == core_workflow::JoinStrategy::WaitAll ? "WaitAll" : "FirstCompletes");
  });
}

}  // namespace travik::python::workflow

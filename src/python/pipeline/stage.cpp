// Stage, ParallelStage, StageKind and JoinStrategy: what a pipeline's stages are made of, and their
// conversion into engine stages, done afresh for every start and resume.
#include <nanobind/stl/string.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <array>

#include "base/debug_text.h"
#include "python/bridge/errors.h"
#include "python/bridge/gc_slots.h"
#include "python/bridge/args.h"
#include "python/bridge/classes.h"
#include "python/bridge/enum_class.h"
#include "python/bridge/instance.h"
#include "python/bridge/record_class.h"
#include "python/bridge/py_text.h"
#include "python/families.h"
#include "python/pipeline/pipeline_objects.h"
#include "python/workflow/workflow_class.h"

namespace travik::python::pipeline {

namespace {

// Defines the Python classes that describe pipeline stages and turns them into engine stages. At
// construction, workflow_arg, branches_arg and join_strategy_arg check the arguments, and the
// objects are then held as Python references. At a start or resume, convert_stage picks the
// sequential or parallel form; both end in convert_sequential, which builds the workflow and wraps
// the optional callables in the bridges that later call them. The caller's loop is passed down the
// whole way so that workflows and callbacks are tied to the loop that started the run.
constexpr const char* kStageDoc =
    "Stage(name, workflow, input_mapper=None, condition=None)\n--\n\n"
    "A single sequential stage in a pipeline.\n\n"
    "``input_mapper(state)`` computes the stage's input from the ``PipelineState`` (default: the last\n"
    "stage's output, or the pipeline input); ``condition(state)`` returning False skips the stage. Either may\n"
    "be an ``async def`` function.";
constexpr const char* kParallelDoc =
    "ParallelStage(name, branches, join_strategy=None)\n--\n\n"
    "A parallel stage running multiple branches concurrently.\n\n"
    "Each branch is a ``Stage``; ``join_strategy`` (default ``JoinStrategy.WaitAll``) decides how their\n"
    "results are joined.";
constexpr const char* kStageKindDoc = "A stage in a pipeline -- either sequential or parallel.";
constexpr const char* kJoinStrategyDoc =
    "How to join the results of parallel branches.\n\n"
    "WaitAll: wait for every branch; the output maps each branch name to its output.\n"
    "FirstCompletes: take the first branch to finish and cancel the others.";

constexpr std::array<const char*, 2> kStageKindNames = {"Sequential", "Parallel"};
// Indexed by the numeric enum value in ParallelStage's repr, so the order must follow
// core_pipeline::JoinStrategy: value 0 prints as WaitAll, value 1 as FirstCompletes.
constexpr std::array<const char*, 2> kJoinStrategyNames = {"WaitAll", "FirstCompletes"};

// The two enums share one shape: one member object per value held by the class, int conversion, equality
// with members and with integers, no hash and no constructor.
template <auto Field>
void register_enum(nb::module_& m, const char* name, const char* doc, const std::array<const char*, 2>& names) {
  // The array type fixes the count at two names, so a third value in either enum needs a change to
  // this function's parameter as well as to the name table.
  bridge::EnumClass<Field> cls(m, name, doc, names);
  cls.def_standard(bridge::EnumEquality::kIndex).refuse_construction();
  bridge::finish_class(cls);
  cls.add_members();
}

nb::object join_strategy_object(core_pipeline::JoinStrategy value) {
  // Asks the class for its member for this value instead of wrapping the value in a new
  // PyJoinStrategy.
  return bridge::EnumClass<&PyJoinStrategy::value>::member(value);
}

// The stage's workflow: a Workflow, held as the object given.
nb::object workflow_arg(nb::handle value, const char* name) {
  // Called only for its type check, and the returned reference is dropped. The stage keeps the
  // Python object itself, so the workflow is read when a run starts, not when the stage is made.
  bridge::arg_instance<workflow::PyWorkflow>(value, name);
  return nb::borrow(value);
}

// Builds one engine stage from a Python Stage, for a stage of its own or for a branch of a
// parallel one. Nothing is stored back in the Python object, so the same Stage can be converted
// many times, each time with a newly built workflow.
core_pipeline::Stage convert_sequential(nb::handle object, const bridge::CallerLoop& caller) {
  const auto& stage = bridge::self_instance<PyStage>(object);
  // The workflow is one of the slots given to the garbage collector, which may empty it while
  // breaking a cycle. The constructor does not leave it empty, so a null here means the stage was
  // cleared.
  if (!stage.workflow.is_valid()) bridge::raise_type_error("Stage has been cleared");
  core_pipeline::Stage out;
  out.workflow =
      workflow::build_core_workflow(bridge::arg_instance<workflow::PyWorkflow>(stage.workflow, "workflow"), caller);
  out.name = stage.name;
  // An omitted callable has to be held as a null object, not as Python's None: is_valid() tests
  // only for null, and a None would be wrapped as if it were callable. With no mapper or condition
  // the engine's field keeps its default.
  if (stage.input_mapper.is_valid()) out.input_mapper = input_mapper_bridge(stage.input_mapper, caller);
  if (stage.condition.is_valid()) out.condition = condition_bridge(stage.condition, caller);
  return out;
}

void register_stage(nb::module_& m) {
  // Stages hold callables and workflows that may refer back to them: take part in cycle collection.
  bridge::RecordClass<PyStage> cls(
      m, "Stage", kStageDoc,
      nb::type_slots(bridge::gc_slots<&PyStage::workflow, &PyStage::input_mapper, &PyStage::condition>()));
  // Each argument is marked none() so that an explicit None gets past nanobind's matching. For
  // workflow it then reaches workflow_arg, which does the type check.
  cls.init<&PyStage::name, bridge::Converted<&PyStage::workflow, &workflow_arg>{}, &PyStage::input_mapper,
           &PyStage::condition>(nb::arg("name").none(), nb::arg("workflow").none(),
                                nb::arg("input_mapper").none() = nb::none(), nb::arg("condition").none() = nb::none(),
                                nb::sig("def __init__(self, name, workflow, input_mapper=None, condition=None)"));
  cls.field<&PyStage::name>("name", "The stage's name.").repr([](const PyStage& stage) {
    // Reports only whether the callables are set, so printing a stage does not run the repr of a
    // user's object.
    return fmt::format("Stage(name={}, has_input_mapper={}, has_condition={})", debug_quoted(stage.name),
                       debug_bool(stage.input_mapper.is_valid()), debug_bool(stage.condition.is_valid()));
  });
}

// The branches: a sequence of Stage objects, held as given.
std::vector<nb::object> branches_arg(nb::handle value, const char* name) {
  // The items are gathered into a vector of owned references, so adding to or removing from the
  // caller's list later does not change the stage.
  std::vector<nb::object> branches = bridge::arg_sequence_items(value, name);
  // Only Stage instances pass, which is what lets convert_stage hand each branch straight to
  // convert_sequential; a ParallelStage cannot be a branch.
  for (const auto& branch : branches) bridge::arg_instance<PyStage>(branch, name);
  return branches;
}

// The join strategy: None for WaitAll.
core_pipeline::JoinStrategy join_strategy_arg(nb::handle value, const char* name) {
  // Covers both an omitted argument and an explicit None, so the stored strategy is a plain enum
  // value and later code needs no empty case.
  if (value.is_none()) return core_pipeline::JoinStrategy::WaitAll;
  // Asks for a JoinStrategy member: members compare equal to integers, but an integer is not an
  // instance of the class.
  return bridge::arg_instance<PyJoinStrategy>(value, name).value;
}

void register_parallel_stage(nb::module_& m) {
  // Only branches is given to the garbage collector, as the one field here that holds Python
  // references; the strategy is stored as an enum value.
  bridge::RecordClass<PyParallelStage> cls(m, "ParallelStage", kParallelDoc,
                                           nb::type_slots(bridge::gc_slots<&PyParallelStage::branches>()));
  cls.init<&PyParallelStage::name, bridge::Converted<&PyParallelStage::branches, &branches_arg>{},
           bridge::Converted<&PyParallelStage::join_strategy, &join_strategy_arg>{}>(
      nb::arg("name").none(), nb::arg("branches").none(), nb::arg("join_strategy").none() = nb::none(),
      nb::sig("def __init__(self, name, branches, join_strategy=None)"));
  // The branches have no getter; Python sees only their number, in the repr.
  cls.field<&PyParallelStage::name>("name", "The stage's name.")
      .getter(
          "join_strategy", [](const PyParallelStage& stage) { return join_strategy_object(stage.join_strategy); },
          "The configured join strategy.")
      .repr([](const PyParallelStage& stage) {
        // With two branches and FirstCompletes, the text ends in "branches=2,
        // join_strategy=FirstCompletes".
        return fmt::format("ParallelStage(name={}, branches={}, join_strategy={})", debug_quoted(stage.name),
                           stage.branches.size(), kJoinStrategyNames[static_cast<std::size_t>(stage.join_strategy)]);
      });
}

}  // namespace

// Entry point for a start or resume. It reads Python objects, so the lock must be held, and the
// result shares no stage settings with the Python side, only the user's callables.
core_pipeline::PipelineStage convert_stage(const StageEntry& entry, const bridge::CallerLoop& caller) {
  // Any kind other than Sequential is read as a ParallelStage below, so entry.kind must match the
  // type of entry.stage.
  if (entry.kind == StageKindValue::Sequential) return convert_sequential(entry.stage, caller);
  const auto& parallel = bridge::self_instance<PyParallelStage>(entry.stage);
  core_pipeline::ParallelStage out;
  out.name = parallel.name;
  out.join_strategy = parallel.join_strategy;
  // Copied first: building a workflow runs no Python, but the list must not change under the loop.
  std::vector<nb::object> branches = parallel.branches;
  // Branch order is kept, and each branch gets its own build: a Stage listed twice yields two
  // separate workflows. If one conversion throws, the partly filled stage is discarded and no
  // engine stage is returned.
  for (const auto& branch : branches) out.branches.push_back(convert_sequential(branch, caller));
  return out;
}

void register_pipeline_stages(nb::module_& m) {
  // The enums come first, so JoinStrategy is in place before ParallelStage, which takes and
  // returns its members.
  register_enum<&PyStageKind::value>(m, "StageKind", kStageKindDoc, kStageKindNames);
  register_enum<&PyJoinStrategy::value>(m, "JoinStrategy", kJoinStrategyDoc, kJoinStrategyNames);
  register_stage(m);
  register_parallel_stage(m);
}

}  // namespace travik::python::pipeline

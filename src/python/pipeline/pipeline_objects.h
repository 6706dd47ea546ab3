#pragma once
// The Python pipeline classes' wrapper structs and the hand-offs between their files: stages and their
// conversion into engine stages, the callback bridges, the record classes, the handler and the pipeline
// exception. Interpreter lock held for every function declared here unless its comment says otherwise.

#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/pipeline.h"
#include "python/bridge/async_bridge.h"
#include "python/bridge/py_of.h"
#include "python/workflow/events.h"

namespace travik::python::pipeline {

namespace nb = nanobind;
namespace core_pipeline = travik::pipeline;

struct PyStage {
  std::string name;
  nb::object workflow;      // a Workflow
  nb::object input_mapper;  // empty when absent
  nb::object condition;     // empty when absent
};

struct PyJoinStrategy {
  core_pipeline::JoinStrategy value;
};

enum class StageKindValue { Sequential, Parallel };
struct PyStageKind {
  StageKindValue value;
};

struct PyParallelStage {
  std::string name;
  std::vector<nb::object> branches;  // Stage objects, as given
  core_pipeline::JoinStrategy join_strategy = core_pipeline::JoinStrategy::WaitAll;
};

// One entry of a builder's or pipeline's stage list: the Stage or ParallelStage object itself.
struct StageEntry {
  StageKindValue kind;
  nb::object stage;
};

// The settings a builder records and a built Pipeline holds; each start or resume assembles an engine
// pipeline from them.
struct PipelineSettings {
  std::string name;
  std::vector<StageEntry> stages;
  std::optional<core_pipeline::Duration> timeout_per_stage;
  std::optional<core_pipeline::Duration> total_timeout;
  nb::object on_persist;       // empty when absent
  nb::object on_persist_json;  // empty when absent
  std::shared_ptr<const retry::RetryConfig> retry_config;
  bool total_timeout_set = false;
  bool retry_config_set = false;
};

// Record classes (snapshot.cpp).
struct PyStageResult {
  core_pipeline::StageResult record;
};
struct PyActiveWorkflowSnapshot {
  core_pipeline::ActiveWorkflowSnapshot record;
};
struct PyPipelineSnapshot {
  core_pipeline::PipelineSnapshot record;
};
struct PyPipelineResult {
  core_pipeline::PipelineResult record;
};

// One stage event as Python sees it (event.cpp).
struct PyPipelineEvent {
  std::string stage_name;
  std::optional<std::string> branch_name;
  std::string workflow_run_id;
  workflow::PyEvent event;
};

// The family's registration steps, in the order register_pipelines (register.cpp) runs them.
void register_pipeline_event(nb::module_& m);
void register_pipeline_records(nb::module_& m);
void register_pipeline_stages(nb::module_& m);
void register_pipeline_state(nb::module_& m);
void register_pipeline_builder(nb::module_& m);
void register_pipeline_class(nb::module_& m);
void register_pipeline_handler(nb::module_& m);

// Raises PipelineException (module attribute PipelineError) with the error's text.
[[noreturn]] void raise_pipeline_error(const core_pipeline::PipelineError& error);

// The Python value of an engine event record. Needs no interpreter lock.
PyPipelineEvent py_pipeline_event(const core_pipeline::PipelineEvent& event);

// The engine stage of one entry, its workflows bound to `caller` and its callbacks bridged (stage.cpp).
core_pipeline::PipelineStage convert_stage(const StageEntry& entry, const bridge::CallerLoop& caller);

// The bridges behind a Python condition and input mapper (state.cpp).
std::shared_ptr<const core_pipeline::Condition> condition_bridge(nb::handle callable, const bridge::CallerLoop& caller);
std::shared_ptr<const core_pipeline::InputMapper> input_mapper_bridge(nb::handle callable,
                                                                      const bridge::CallerLoop& caller);

// The adapters behind the persistence callbacks (builder.cpp).
std::shared_ptr<const core_pipeline::PersistCallback> persist_adapter(nb::handle callable,
                                                                      const bridge::CallerLoop& caller);
std::shared_ptr<const core_pipeline::PersistJsonCallback> persist_json_adapter(nb::handle callable,
                                                                               const bridge::CallerLoop& caller);

// New Python objects owning the records (snapshot.cpp) and the handler (handler.cpp).
nb::object snapshot_object(core_pipeline::PipelineSnapshot record);
nb::object result_object(core_pipeline::PipelineResult record);
nb::object handler_object(core_pipeline::PipelineHandler handler);

// Reports to the cycle collector the Python objects that `settings` holds, and drops them (for
// bridge::gc_slots over a settings member).
int gc_visit(const PipelineSettings& settings, visitproc visit, void* arg);
void gc_clear(PipelineSettings& settings);

// The builder's and pipeline's shared repr.
std::string settings_repr(const char* class_name, const PipelineSettings& settings);

}  // namespace travik::python::pipeline

namespace travik::python::bridge {
template <>
struct PyOf<travik::pipeline::StageResult> {
  using type = pipeline::PyStageResult;
};
template <>
struct PyOf<travik::pipeline::ActiveWorkflowSnapshot> {
  using type = pipeline::PyActiveWorkflowSnapshot;
};
}  // namespace travik::python::bridge

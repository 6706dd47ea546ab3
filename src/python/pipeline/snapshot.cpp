// PipelineSnapshot, ActiveWorkflowSnapshot, StageResult and PipelineResult: read-only views of the engine's
// run records. Every getter builds a new Python value; the snapshot also moves to and from JSON text.
#include <nanobind/stl/string.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/debug_text.h"
#include "base/time_text.h"
#include "python/bridge/args.h"
#include "python/bridge/binding_error.h"
#include "python/bridge/errors.h"
#include "python/bridge/record_class.h"
#include "python/convert/json_value.h"
#include "python/families.h"
#include "python/pipeline/pipeline_objects.h"
#include "python/types/usage.h"

namespace travik::python::pipeline {

namespace {

// Exposes the engine's run records to Python: each register function binds one class over a core
// record and lists its fields, computed getters and repr text. Data enters in two ways: a record
// handed over by value to snapshot_object or result_object, or JSON text read by from_json, which
// ends in snapshot_object as well. It leaves through getters that convert on each read and, for
// snapshots, through JSON text. Failures of the core JSON calls come back as error values and are
// raised as Python exceptions here. All of it makes or reads Python objects, so it runs with the
// interpreter lock held.
constexpr const char* kSnapshotDoc = "Complete snapshot of a pipeline's state at the moment it was paused.";
constexpr const char* kActiveDoc =
    "A snapshot of an in-progress workflow within a stage (for pipeline-level pause/resume).";
constexpr const char* kStageResultDoc = "The outcome of a single completed stage.";
constexpr const char* kResultDoc = "The final output of a successfully completed pipeline run.";

// A new dict whose keys come in ascending byte order (the map's own order).
nb::dict shared_state_dict(const core_pipeline::SharedState& state) {
  nb::dict out;
  // A Python dict keeps insertion order, so walking the map in order fixes the order Python sees:
  // keys "b", "a" and "Z" come out as Z, a, b, because upper-case letters sort before lower-case
  // ones in bytes. Each value is converted afresh, so a change made to the dict in Python does not
  // reach the record.
  for (const auto& [key, value] : state) out[bridge::py_str(key)] = convert::json_to_py_with_refs(value);
  return out;
}

// Turns a core serialisation result into a Python string or a Python exception. It takes only
// results whose error is a PipelineError; other error types need their own path, as in
// workflow_snapshot_json.
nb::str text_or_raise(Result<std::string, core_pipeline::PipelineError> text) {
  // This call must not return: the dereference below is valid only when text holds a value.
  if (!text) raise_pipeline_error(text.error());
  return bridge::py_str(*text);
}

void register_stage_result(nb::module_& m) {
  using R = core_pipeline::StageResult;
  bridge::RecordClass<PyStageResult> cls(m, "StageResult", kStageResultDoc);
  // The member pointers and the repr lambda name the core record R, not the Python wrapper
  // PyStageResult, so a field renamed in the engine has to be renamed here, while the quoted name
  // is what Python code depends on.
  cls.field<&R::name>("name", "The stage's name.")
      .field<&R::output>("output", "The output produced by the stage's workflow; None for a skipped stage.")
      .field<&R::skipped>("skipped", "Whether the stage was skipped because its condition returned false.")
      .field<&R::duration_ms>("duration_ms", "How long the stage took, in milliseconds.")
      .field<&R::usage>("usage", "Token usage summed over the stage's usage events, or None.")
      .field<&R::cost_usd>("cost_usd", "US-dollar cost summed over the stage's usage events, or None.")
      .repr([](const R& r) {
        // Output, usage and cost are left out, so two results with equal text here may still
        // differ.
        return fmt::format("StageResult(name={}, skipped={}, duration_ms={})", debug_quoted(r.name),
                           debug_bool(r.skipped), r.duration_ms);
      });
}

void register_active_workflow_snapshot(nb::module_& m) {
  using R = core_pipeline::ActiveWorkflowSnapshot;
  bridge::RecordClass<PyActiveWorkflowSnapshot> cls(m, "ActiveWorkflowSnapshot", kActiveDoc);
  // The nested workflow snapshot is not exposed as an object; Python gets it only as text, through
  // workflow_snapshot_json.
  cls.field<&R::stage_name>("stage_name", "The stage that owns the workflow.")
      .field<&R::branch_name>("branch_name", "The branch of a parallel stage that runs the workflow, or None.")
      .repr([](const R& r) {
        return fmt::format("ActiveWorkflowSnapshot(stage_name={}, branch_name={})", debug_quoted(r.stage_name),
                           debug_optional(r.branch_name));
      })
      .method(
          "workflow_snapshot_json",
          [](const R& r) {
            // The nested snapshot is serialised on every call and nothing is cached, so callers
            // that need the text more than once should keep it.
            auto text = r.workflow_snapshot.to_json();
            // Reported as an invalid-argument binding error built from the error's display text,
            // since text_or_raise accepts only a PipelineError. As there, the raise has to leave
            // the function before the dereference.
            if (!text) bridge::raise_binding_error(bridge::BindingError::invalid_argument(text.error().display()));
            return bridge::py_str(*text);
          },
          "The nested workflow snapshot as compact JSON text.");
}

void register_pipeline_snapshot(nb::module_& m) {
  using R = core_pipeline::PipelineSnapshot;
  bridge::RecordClass<PyPipelineSnapshot> cls(m, "PipelineSnapshot", kSnapshotDoc);
  // Plain fields are bound by member pointer; run_id, timestamp and shared_state go through
  // getters because they need a conversion of their own, to text for the first two and to a dict
  // for the last.
  cls.field<&R::pipeline_name>("pipeline_name", "The pipeline's name.")
      .getter(
          "run_id", [](const R& r) { return bridge::py_str(r.run_id.to_string()); }, "The run's id.")
      .getter(
          "timestamp",
          [](const R& r) { return bridge::py_str(format_rfc3339(r.timestamp, FractionStyle::kAuto, false)); },
          "When the snapshot was taken, as RFC 3339 text in UTC.")
      .field<&R::current_stage_index>("current_stage_index",
                                      "Index of the stage that was executing or about to execute.")
      .field<&R::completed_stages>("completed_stages", "Results of the stages completed before the snapshot.")
      .field<&R::active_snapshots>("active_snapshots", "Workflows that were executing inside a stage.")
      .field<&R::input>("input", "The input the run was started with.")
      .getter(
          "shared_state", [](const R& r) { return shared_state_dict(r.shared_state); },
          "The pipeline's shared key/value state at that moment.")
      .repr([](const R& r) {
        // Shows the number of completed stages, not the results: a snapshot with two results and
        // index 2 ends in "current_stage_index=2, completed_stages=2".
        return fmt::format("PipelineSnapshot(pipeline_name={}, current_stage_index={}, completed_stages={})",
                           debug_quoted(r.pipeline_name), r.current_stage_index, r.completed_stages.size());
      });
  cls.method(
         "to_json", [](const R& r) { return text_or_raise(r.to_json()); }, "The snapshot as compact JSON text.")
      .method(
          "to_json_pretty", [](const R& r) { return text_or_raise(r.to_json_pretty()); },
          "The snapshot as JSON text indented by two spaces.");
  // Static, because it makes a new snapshot instead of reading one. The argument is marked none()
  // so that a None reaches the lambda and is judged by arg_str, not turned away by nanobind's
  // argument matching.
  cls.def_static(
      "from_json",
      [](nb::handle json) {
        auto text = bridge::arg_str(json, "json");
        auto snapshot = core_pipeline::PipelineSnapshot::from_json(text);
        // Text that the core cannot read ends here with an exception, before any Python snapshot
        // object exists.
        if (!snapshot) raise_pipeline_error(snapshot.error());
        // Moves the parsed record into the new object, the same path a snapshot taken by the
        // engine uses.
        return snapshot_object(std::move(*snapshot));
      },
      nb::arg("json").none(), nb::sig("def from_json(json)"), "Read a snapshot from JSON text.");
}

void register_pipeline_result(nb::module_& m) {
  using R = core_pipeline::PipelineResult;
  bridge::RecordClass<PyPipelineResult> cls(m, "PipelineResult", kResultDoc);
  cls.field<&R::pipeline_name>("pipeline_name", "The pipeline's name.")
      .getter(
          "run_id", [](const R& r) { return bridge::py_str(r.run_id.to_string()); }, "The run's id.")
      .field<&R::final_output>("final_output", "The output of the last stage that recorded one, else the input.")
      .field<&R::stage_results>("stage_results", "Every stage's result, skipped stages included, in order.")
      .getter(
          "shared_state", [](const R& r) { return shared_state_dict(r.shared_state); },
          "The shared key/value state at completion.")
      .field<&R::usage_total>("usage_total", "Token usage summed over the stages.")
      .field<&R::cost_total_usd>("cost_total_usd", "Cost in US dollars summed over the stages.")
      .repr([](const R& r) {
        // stage_count is the size of stage_results and so counts skipped stages too: three stages
        // with one skipped give stage_count=3.
        return fmt::format("PipelineResult(pipeline_name={}, run_id={}, stage_count={})", debug_quoted(r.pipeline_name),
                           r.run_id.to_string(), r.stage_results.size());
      });
}

}  // namespace

// Takes the record by value and moves it into the wrapper, so the Python object owns its data and
// stays valid after the run that produced it is gone. Pass an rvalue to avoid copying all the
// stage results. The lock must be held.
nb::object snapshot_object(core_pipeline::PipelineSnapshot record) {
  return nb::cast(PyPipelineSnapshot{std::move(record)});
}
// Same ownership as snapshot_object: the record is moved in, and the Python object does not depend
// on the engine afterwards.
nb::object result_object(core_pipeline::PipelineResult record) { return nb::cast(PyPipelineResult{std::move(record)}); }

void register_pipeline_records(nb::module_& m) {
  // StageResult and ActiveWorkflowSnapshot go first because the snapshot and the result expose
  // lists of them.
  register_stage_result(m);
  register_active_workflow_snapshot(m);
  register_pipeline_snapshot(m);
  register_pipeline_result(m);
}

}  // namespace travik::python::pipeline

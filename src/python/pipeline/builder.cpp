// PipelineBuilder: records a pipeline's name, stages, timeouts, retry configuration and persistence
// callbacks, changing itself in place; build() hands them to a new Pipeline. Also the adapters through
// which a run calls the persistence callbacks.
#include <nanobind/stl/string.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/debug_text.h"
#include "python/bridge/gc_slots.h"
#include "python/bridge/args.h"
#include "python/bridge/borrow.h"
#include "python/bridge/errors.h"
#include "python/bridge/instance.h"
#include "python/bridge/record_class.h"
#include "python/bridge/py_text.h"
#include "python/decorators/configs.h"
#include "python/families.h"
#include "python/pipeline/pipeline_objects.h"
#include "python/pipeline/python_call_internal.h"
#include "python/workflow/workflow_class.h"

namespace travik::python::pipeline {

namespace {

// Gathers a pipeline's settings through chained Python calls and hands them over in one step. The
// chain methods write into one PipelineSettings record; build() refuses an empty stage list, then
// moves the stages and callbacks into a new record and copies the rest. Callbacks stay plain
// Python objects until a run is assembled, when the adapters here wrap them for the caller's loop
// and turn a failed call into a persist_failed error. The collector hooks and the repr work on the
// settings record, so the built Pipeline uses them too.
constexpr const char* kBuilderDoc =
    "PipelineBuilder(name)\n--\n\n"
    "Fluent builder for a ``Pipeline``.\n\n"
    "Every method changes the builder in place and returns it, so calls chain up to ``build()``:\n\n"
    "    pipeline = (PipelineBuilder(\"etl\")\n"
    "                .stage(Stage(\"load\", load_wf))\n"
    "                .stage(Stage(\"clean\", clean_wf))\n"
    "                .build())";

// The collector slots look only at `record`, so a Python reference added to the builder belongs in
// PipelineSettings, with matching lines in gc_visit and gc_clear.
struct PyPipelineBuilder {
  PipelineSettings record;
  // Methods hold it exclusively, __repr__ shared: a call that re-enters the builder (from a __float__ run
  // while reading `seconds`, say) fails instead of changing it halfway.
  bridge::BorrowFlag borrow{0};
};

// Seconds as a duration: negative values (negative infinity too) and NaN or values of 2^64 seconds or more
// are refused with the internal-failure exception.
core_pipeline::Duration seconds_arg(nb::handle value) {
  double seconds = bridge::arg_f64(value, "seconds");
  // NaN passes this test because its comparisons are false, and seconds_to_duration has to deal
  // with it. So -0.5 stops here, while 1.5, 0 and NaN go on.
  if (seconds < 0) bridge::raise_panic("cannot convert float seconds to Duration: value is negative");
  return workflow::seconds_to_duration(seconds);
}

// Taking the target by value puts a shared reference in the coroutine frame, so the callable
// survives a suspended call even if the adapter is gone.
asio::awaitable<Result<void, core_pipeline::PipelineError>> persist_snapshot(
    std::shared_ptr<const PythonCallable> target, core_pipeline::PipelineSnapshot snapshot) {
  // snapshot_object needs the interpreter lock, so the Python object is built by a function handed
  // to call() and not here. The snapshot is moved out when it runs, so it can serve for one call
  // only.
  auto make_arg = [snapshot = std::move(snapshot)]() mutable { return snapshot_object(std::move(snapshot)); };
  // Whatever the callback returns is dropped: returning False or None still counts as success, and
  // only a failed call makes an error.
  auto ignore = [](nb::handle) { return true; };
  auto outcome = co_await target->call<bool>(std::move(make_arg), ignore);
  if (outcome) co_return Result<void, core_pipeline::PipelineError>{};
  // PipelineError takes text, so the call's error is turned into a string before the engine sees
  // it.
  std::string failure = co_await bridge::failure_text(std::move(outcome.error()));
  co_return fail(core_pipeline::PipelineError::persist_failed(std::move(failure)));
}

// Same course as persist_snapshot, but the argument is JSON text the engine has already produced,
// so no snapshot record is converted.
asio::awaitable<Result<void, core_pipeline::PipelineError>> persist_text(std::shared_ptr<const PythonCallable> target,
                                                                         std::string text) {
  // The text is only read here, not moved out, so unlike the snapshot's function this one need not
  // be mutable.
  auto make_arg = [text = std::move(text)] { return nb::object(bridge::py_str(text)); };
  auto ignore = [](nb::handle) { return true; };
  auto outcome = co_await target->call<bool>(std::move(make_arg), ignore);
  if (outcome) co_return Result<void, core_pipeline::PipelineError>{};
  std::string failure = co_await bridge::failure_text(std::move(outcome.error()));
  co_return fail(core_pipeline::PipelineError::persist_failed(std::move(failure)));
}

}  // namespace

// Py_VISIT skips null pointers, which covers absent callbacks, and returns from this function at
// once when the visitor gives a nonzero result. The timeouts and the retry configuration hold no
// Python objects and are left out.
int gc_visit(const PipelineSettings& settings, visitproc visit, void* arg) {
  for (const auto& entry : settings.stages) Py_VISIT(entry.stage.ptr());
  Py_VISIT(settings.on_persist.ptr());
  Py_VISIT(settings.on_persist_json.ptr());
  return 0;
}

// Emptied first, released after, so code run by a release never meets half-cleared settings.
void gc_clear(PipelineSettings& settings) {
  // The locals own the references until the closing brace, where they are released in reverse
  // order: the JSON callback, the snapshot callback, then the stages.
  auto stages = std::move(settings.stages);
  settings.stages.clear();
  nb::object on_persist = std::move(settings.on_persist);
  nb::object on_persist_json = std::move(settings.on_persist_json);
}

// Prints the number of stages and not the stages themselves, so no Python repr of a stage runs;
// two stages give "stages=2".
std::string settings_repr(const char* class_name, const PipelineSettings& settings) {
  return fmt::format("{}(name={}, stages={})", class_name, debug_quoted(settings.name), settings.stages.size());
}

std::shared_ptr<const core_pipeline::PersistCallback> persist_adapter(nb::handle callable,
                                                                      const bridge::CallerLoop& caller) {
  // One target serves the whole run: the lambda shares it, and each call passes another reference
  // to its own coroutine.
  auto target = std::make_shared<const PythonCallable>(callable, caller);
  return std::make_shared<const core_pipeline::PersistCallback>(
      [target](core_pipeline::PipelineSnapshot snapshot) { return persist_snapshot(target, std::move(snapshot)); });
}

std::shared_ptr<const core_pipeline::PersistJsonCallback> persist_json_adapter(nb::handle callable,
                                                                               const bridge::CallerLoop& caller) {
  auto target = std::make_shared<const PythonCallable>(callable, caller);
  return std::make_shared<const core_pipeline::PersistJsonCallback>(
      [target](std::string text) { return persist_text(target, std::move(text)); });
}

// Defined in pipeline.cpp: a new Pipeline holding `settings`.
nb::object pipeline_object(PipelineSettings settings);

void register_pipeline_builder(nb::module_& m) {
  using S = PipelineSettings;
  // The collector slots are needed because a callback or stage can refer back to the builder, a
  // cycle that reference counts alone would not free.
  bridge::RecordClass<PyPipelineBuilder> cls(m, "PipelineBuilder", kBuilderDoc,
                                             nb::type_slots(bridge::gc_slots<&PyPipelineBuilder::record>()));
  cls.init<&S::name>(nb::arg("name").none(), nb::sig("def __init__(self, name)"));
  // Every method converts its argument under the exclusive borrow and returns the builder.
  cls.chain(
         "stage",
         [](S& s, nb::handle stage) {
           // Called for its type check alone. It comes before push_back so that a refused argument
           // leaves the list unchanged.
           bridge::arg_instance<PyStage>(stage, "stage");
           // The entry refers to the caller's own Stage object; convert_stage reads it at each
           // start or resume, not here. Adding the same object twice makes two entries.
           s.stages.push_back({StageKindValue::Sequential, nb::borrow(stage)});
         },
         nb::arg("stage").none(), nb::sig("def stage(self, stage)"), "Append a sequential stage.")
      .chain(
          "parallel",
          [](S& s, nb::handle parallel) {
            bridge::arg_instance<PyParallelStage>(parallel, "parallel");
            // The kind is recorded with the object so that both sorts of stage share one list and
            // keep the order in which they were added.
            s.stages.push_back({StageKindValue::Parallel, nb::borrow(parallel)});
          },
          nb::arg("parallel").none(), nb::sig("def parallel(self, parallel)"), "Append a parallel stage.")
      .chain(
          "on_persist", [](S& s, nb::handle callback) { s.on_persist = nb::borrow(callback); },
          nb::arg("callback").none(), nb::sig("def on_persist(self, callback)"),
          "Call ``callback(snapshot)`` with a ``PipelineSnapshot`` after every stage (it may be ``async def``).")
      .chain(
          "on_persist_json", [](S& s, nb::handle callback) { s.on_persist_json = nb::borrow(callback); },
          nb::arg("callback").none(), nb::sig("def on_persist_json(self, callback)"),
          "Call ``callback(text)`` with the snapshot's compact JSON text after every stage (it may be ``async def``).")
      .chain(
          "timeout_per_stage", [](S& s, nb::handle seconds) { s.timeout_per_stage = seconds_arg(seconds); },
          nb::arg("seconds").none(), nb::sig("def timeout_per_stage(self, seconds)"), "Time allowed to each stage.")
      .chain(
          "total_timeout",
          [](S& s, nb::handle seconds) {
            // Converted before the flag is touched: if seconds_arg raises, the earlier limit and
            // flag both stay as they were.
            s.total_timeout = seconds_arg(seconds);
            s.total_timeout_set = true;
          },
          nb::arg("seconds").none(), nb::sig("def total_timeout(self, seconds)"), "Wall-clock limit for a whole run.")
      .chain(
          "no_total_timeout",
          [](S& s) {
            // An empty limit with the flag set means "no limit" was asked for. assemble() needs
            // both the flag and a value, so it passes no total timeout to the engine.
            s.total_timeout.reset();
            s.total_timeout_set = true;
          },
          nb::sig("def no_total_timeout(self)"), "Run without a total time limit.")
      .chain(
          "retry_config",
          [](S& s, nb::handle config) {
            // Converted now and held as a shared const object, so the builder and the pipelines
            // built from it can share one configuration without changing it.
            s.retry_config =
                std::make_shared<const retry::RetryConfig>(decorators::retry_config_required(config, "config"));
            s.retry_config_set = true;
          },
          nb::arg("config").none(), nb::sig("def retry_config(self, config)"),
          "The retry configuration for the pipeline's workflow runs.")
      .chain(
          "no_retry",
          [](S& s) {
            // This is a real configuration with zero retries, which assemble() passes to the
            // engine. clear_retry_config instead leaves the pointer empty, and then nothing is
            // passed.
            retry::RetryConfig none;
            none.max_retries = 0;
            none.initial_delay_ms = 1000;
            none.max_delay_ms = 30000;
            none.honor_retry_after = true;
            none.jitter = true;
            s.retry_config = std::make_shared<const retry::RetryConfig>(none);
            s.retry_config_set = true;
          },
          nb::sig("def no_retry(self)"), "A retry configuration that allows no retries.")
      .chain(
          "clear_retry_config",
          [](S& s) {
            s.retry_config.reset();
            s.retry_config_set = true;
          },
          nb::sig("def clear_retry_config(self)"), "No pipeline-level retry configuration.");
  cls.mutator(
      "build",
      [](S& settings) {
        // Checked before anything is moved, so a refused build() leaves the builder intact. A
        // second build() with no stage added since the first also ends here.
        if (settings.stages.empty()) {
          raise_pipeline_error(core_pipeline::PipelineError::validation("pipeline must have at least one stage"));
        }
        PipelineSettings built;
        built.name = settings.name;
        // Stages and callbacks leave the builder, while the name, timeouts, retry configuration
        // and flags are copied and stay. After building with two stages and a callback, the
        // builder has no stages and no callback, but a 30-second stage timeout still applies to
        // its next pipeline.
        built.stages = std::exchange(settings.stages, {});
        built.timeout_per_stage = settings.timeout_per_stage;
        built.total_timeout = settings.total_timeout;
        built.on_persist = std::exchange(settings.on_persist, nb::object());
        built.on_persist_json = std::exchange(settings.on_persist_json, nb::object());
        built.retry_config = settings.retry_config;
        built.total_timeout_set = settings.total_timeout_set;
        built.retry_config_set = settings.retry_config_set;
        return pipeline_object(std::move(built));
      },
      nb::sig("def build(self)"), "Build the ``Pipeline``; stage names are checked when it starts.");
  cls.repr([](const S& settings) { return settings_repr("PipelineBuilder", settings); });
}

}  // namespace travik::python::pipeline

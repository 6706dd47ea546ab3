// Pipeline: a built pipeline's settings. Every start or resume assembles a fresh engine pipeline from them
// (new engine workflows bound to the caller's loop, new callback bridges, the same persistence callbacks)
// and launches a run whose handler the returned future resolves to.
#include <nanobind/stl/string.h>
#include <nlohmann/json.hpp>

#include "python/bridge/gc_slots.h"
#include "python/bridge/borrow.h"
#include "python/bridge/classes.h"
#include "python/bridge/instance.h"
#include "python/convert/json_value.h"
#include "python/families.h"
#include "python/pipeline/pipeline_objects.h"

namespace travik::python::pipeline {

namespace {

// Keeps the settings handed over by the builder and turns them into an engine pipeline for each
// run. start() and resume() do the Python-side work while the call lasts: they convert the
// argument, find the caller's loop and assemble the engine pipeline. A small coroutine then
// launches the run, and its result becomes a PipelineHandler. Since the settings are only read,
// one Pipeline can be started many times.
constexpr const char* kPipelineDoc =
    "A validated, ready-to-run pipeline.\n\n"
    "Built by ``PipelineBuilder.build()``. ``await pipeline.start(**input)`` begins a run and\n"
    "``await pipeline.resume(snapshot)`` continues one from a ``PipelineSnapshot``; both give a\n"
    "``PipelineHandler``.";

struct PyPipeline {
  PipelineSettings settings;
  // start() and resume() hold it exclusively, __repr__ shared.
  workflow::RecordBorrow borrow;
};

// The engine pipeline of one run. The persistence callbacks stay with the Pipeline: every run gets them.
std::shared_ptr<const core_pipeline::Pipeline> assemble(const PipelineSettings& settings,
                                                        const bridge::CallerLoop& caller) {
  // The engine builder's methods consume it and return it, so each step below must assign the
  // result back before the next one.
  core_pipeline::PipelineBuilder builder(settings.name);
  // A copy of the entries: converting a stage reads Python objects, which must not change the list under us.
  std::vector<StageEntry> entries = settings.stages;
  // Entries are converted in list order, which keeps the stages in the order they were added to
  // the builder.
  for (const auto& entry : entries) {
    auto stage = convert_stage(entry, caller);
    if (auto* sequential = std::get_if<core_pipeline::Stage>(&stage)) {
      builder = std::move(builder).stage(std::move(*sequential));
    } else {
      // Anything that is not a Stage must be a ParallelStage; std::get throws
      // std::bad_variant_access otherwise.
      builder = std::move(builder).parallel_stage(std::move(std::get<core_pipeline::ParallelStage>(stage)));
    }
  }
  if (settings.timeout_per_stage) builder = std::move(builder).timeout_per_stage(*settings.timeout_per_stage);
  // The flag alone is not enough: after no_total_timeout() it is true but the value is empty, and
  // the engine is told nothing, just as when neither timeout method was called.
  if (settings.total_timeout_set && settings.total_timeout) {
    builder = std::move(builder).total_timeout(*settings.total_timeout);
  }
  // The same pairing as above: clear_retry_config() sets the flag with an empty pointer, which
  // must not be dereferenced.
  if (settings.retry_config_set && settings.retry_config) {
    builder = std::move(builder).retry_config(*settings.retry_config);
  }
  if (settings.on_persist.is_valid())
    builder = std::move(builder).on_persist(persist_adapter(settings.on_persist, caller));
  if (settings.on_persist_json.is_valid()) {
    builder = std::move(builder).on_persist_json(persist_json_adapter(settings.on_persist_json, caller));
  }
  auto built = std::move(builder).build();
  // raise_pipeline_error does not return, so the dereference below is reached only with a built
  // pipeline.
  if (!built) raise_pipeline_error(built.error());
  return std::move(*built);
}

// The coroutine's parameters own the pipeline and the input, so neither depends on the Python
// Pipeline object once start() has returned.
asio::awaitable<core_pipeline::PipelineHandler> start_run(std::shared_ptr<const core_pipeline::Pipeline> pipeline,
                                                          Json input) {
  co_return pipeline->start(std::move(input));
}

// Unlike start_run this yields a Result, because the engine can refuse a snapshot; the refusal is
// raised when the future is completed.
asio::awaitable<Result<core_pipeline::PipelineHandler, core_pipeline::PipelineError>> resume_run(
    std::shared_ptr<const core_pipeline::Pipeline> pipeline, core_pipeline::PipelineSnapshot snapshot) {
  co_return pipeline->resume(std::move(snapshot));
}

PyPipeline& pipeline_of(nb::handle self) { return bridge::self_instance<PyPipeline>(self); }

}  // namespace

nb::object pipeline_object(PipelineSettings settings) { return nb::cast(PyPipeline{std::move(settings), {}}); }

void register_pipeline_class(nb::module_& m) {
  // The settings hold stage objects and callbacks that may lead back to this Pipeline, so the
  // collector has to see them.
  nb::class_<PyPipeline> cls(m, "Pipeline", kPipelineDoc, nb::is_final(),
                             nb::type_slots(bridge::gc_slots<&PyPipeline::settings>()));
  cls.def(
      "start",
      [](nb::handle self, nb::kwargs kwargs) {
        auto& object = pipeline_of(self);
        // Held until this method returns, not for the length of the run, so another start() is
        // possible while an earlier run is active. Python code run by the conversions below cannot
        // re-enter this Pipeline.
        bridge::ExclusiveBorrow hold(object.borrow.flag);
        const auto& settings = object.settings;
        // The input, the loop and the assembly come before the awaitable exists, so their failures
        // are raised by the call itself and not by awaiting it.
        Json input = convert::py_dict_to_json_with_refs(kwargs);
        auto caller = bridge::CallerLoop::current();
        auto pipeline = assemble(settings, caller);
        return bridge::to_python_awaitable(
            caller, start_run(std::move(pipeline), std::move(input)),
            [](core_pipeline::PipelineHandler handler) { return handler_object(std::move(handler)); });
      },
      nb::sig("def start(self, **kwargs)"),
      "Start a fresh run with the keyword arguments as its input; resolves to a ``PipelineHandler``.");
  cls.def(
      "resume",
      [](nb::handle self, nb::handle snapshot) {
        auto& object = pipeline_of(self);
        bridge::ExclusiveBorrow hold(object.borrow.flag);
        const auto& settings = object.settings;
        // The record is copied out of the Python snapshot, so moving it into the run leaves that
        // object usable for another resume().
        core_pipeline::PipelineSnapshot record = bridge::arg_instance<PyPipelineSnapshot>(snapshot, "snapshot").record;
        auto caller = bridge::CallerLoop::current();
        auto pipeline = assemble(settings, caller);
        return bridge::to_python_awaitable(
            caller, resume_run(std::move(pipeline), std::move(record)),
            [](Result<core_pipeline::PipelineHandler, core_pipeline::PipelineError> handler) {
              if (!handler) raise_pipeline_error(handler.error());
              return handler_object(std::move(*handler));
            });
      },
      nb::arg("snapshot").none(), nb::sig("def resume(self, snapshot)"),
      "Continue a run from a ``PipelineSnapshot`` of this pipeline; resolves to a ``PipelineHandler``.\n\n"
      "The stage that was running when the snapshot was taken runs again from its beginning.");
  cls.def("__repr__", [](nb::handle self) {
    auto& object = pipeline_of(self);
    // A shared hold lets reprs overlap, but one requested while start() or resume() is still
    // converting on this object fails.
    bridge::SharedBorrow hold(object.borrow.flag);
    return settings_repr("Pipeline", object.settings);
  });
  bridge::finish_class(cls);
}

}  // namespace travik::python::pipeline

// Usage recording from Python: the emitter classes (UsageEmitter, the base Python code subclasses, and
// NoopUsageEmitter) and the two decorators that wrap a completion or embedding model and emit one UsageEvent per
// successful call (the library's usage-recording decorators do the timing and build the events).
#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/uuid.h"
#include "llm/decorators/usage_recording.h"
#include "python/bridge/errors.h"
#include "python/bridge/args.h"
#include "python/bridge/base_class.h"
#include "python/bridge/classes.h"
#include "python/bridge/handle_class.h"
#include "python/decorators/embedding_source.h"
#include "python/decorators/model_surface.h"
#include "python/decorators/py_usage_emitter.h"
#include "python/families.h"
#include "python/providers/completion_model.h"
#include "python/providers/embedding_model.h"

namespace nb = nanobind;

namespace travik::python::decorators {

namespace {

// Gives Python the usage-recording models and the emitters they report to. A recorder's
// constructor checks its arguments, unwraps the Python model to a shared library model, turns the
// emitter into a library sink and passes both to a library decorator, which the Python object then
// holds. The two emitter structs carry no data: they exist so that nanobind has types to register
// and emitter_arg has types to test. Whether an event reaches Python is therefore settled once, at
// construction.
struct PyUsageEmitter {};
struct PyNoopUsageEmitter : PyUsageEmitter {};

struct PyUsageRecordingCompletionModel {
  // This is the recording decorator built in the constructor, not the bare model the caller
  // passed; that one is moved into the decorator.
  std::shared_ptr<llm::CompletionModel> model;
};

struct PyUsageRecordingEmbeddingModel {
  std::shared_ptr<llm::EmbeddingModel> model;
};

// A NoopUsageEmitter drops events without any call into Python; any other UsageEmitter gets them in its `emit`.
std::shared_ptr<llm::decorators::UsageEmitter> emitter_arg(nb::handle emitter) {
  // This test has to come first: PyNoopUsageEmitter derives from PyUsageEmitter, so the next test
  // would match it too and send its events through Python.
  if (nb::isinstance<PyNoopUsageEmitter>(emitter)) return std::make_shared<llm::decorators::NoopUsageEmitter>();
  if (nb::isinstance<PyUsageEmitter>(emitter)) return make_py_host_usage_emitter(emitter);
  // No return follows, so this call must leave by exception.
  bridge::raise_type_error("expected NoopUsageEmitter or UsageEmitter subclass");
}

// None: a new random run id for the decorator; otherwise a UUID in any standard textual form.
Uuid run_id_of(const std::optional<std::string>& text) {
  // Only an absent value draws a random id. An empty string still counts as a value and goes to
  // the parser.
  if (!text) return Uuid::new_v4();
  auto parsed = Uuid::parse(*text);
  if (!parsed) {
    // The raise must not return, because the line after this block dereferences the parsed value.
    bridge::raise_value_error(fmt::format("invalid run_id UUID: {}", parsed.error()));
  }
  return *parsed;
}

void register_emitters(nb::module_& m) {
  {
    // nanobind looks up the base type when it creates a derived class, so PyUsageEmitter must be
    // registered before NoopUsageEmitter names it as its base.
    bridge::BaseClass<PyUsageEmitter> base(
        m, "UsageEmitter",
        "UsageEmitter()\n--\n\n"
        "Base class of usage-event sinks.\n\n"
        "Subclass it and override ``emit(self, event)`` (a plain method or an ``async def``)\n"
        "to receive one `UsageEvent` per successful call of a usage-recording model.");
    base.abstract("emit", nb::arg("_event").none(), nb::sig("def emit(self, _event)"),
                  "Receive one usage event. Subclasses must override it; the default raises `NotImplementedError`.");
  }
  // The class is final because emitter_arg replaces any instance with the library's own no-op
  // sink: an `emit` overridden in a subclass would never be called.
  nb::class_<PyNoopUsageEmitter, PyUsageEmitter> noop(m, "NoopUsageEmitter", nb::is_final(),
                                                      "NoopUsageEmitter()\n--\n\n"
                                                      "A usage emitter that drops every event.");
  noop.def(nb::init<>());
  // This serves Python code that calls `emit` directly; recorders do not come through here.
  noop.def(
      "emit", [](nb::handle, nb::handle) {}, nb::arg("_event").none(), nb::sig("def emit(self, _event)"),
      "Drop the event.");
  noop.def("__repr__", [](nb::handle) { return "NoopUsageEmitter()"; });
  bridge::finish_class(noop);
}

void register_completion_recorder(nb::module_& m) {
  bridge::HandleClass<&PyUsageRecordingCompletionModel::model> cls(
      m, "UsageRecordingCompletionModel",
      "UsageRecordingCompletionModel(model, emitter, provider_label, run_id=None)\n--\n\n"
      "A `CompletionModel` decorator that emits one `UsageEvent` per successful call.\n\n"
      "Each event carries `provider_label`, the wrapped model's id, the call's latency, token counts\n"
      "and cost, and the decorator's run id (`run_id`, or a random UUID drawn once).");
  // Every argument is declared with `.none()`, so None passes nanobind's own matching and is
  // judged by the checks in the body.
  cls.init(
      [](nb::handle model, nb::handle emitter, nb::handle provider_label, nb::handle run_id) {
        providers::downcast(model, "model");
        std::string label = bridge::arg_str(provider_label, "provider_label");
        // The text is fetched here but parsed only after the emitter check. With a wrong emitter
        // and a malformed UUID string, the caller sees the emitter's TypeError, not the
        // ValueError.
        std::optional<std::string> run_text = bridge::arg_opt_str(run_id, "run_id");
        std::shared_ptr<llm::CompletionModel> inner = providers::to_dyn_model(model);
        auto sink = emitter_arg(emitter);
        // Two recorders built without a run_id get different ids; to group their events, pass the
        // same run_id to both.
        Uuid run = run_id_of(run_text);
        return std::make_shared<llm::decorators::UsageRecordingCompletionModel>(std::move(inner), std::move(sink),
                                                                                std::move(label), run);
      },
      nb::arg("model").none(), nb::arg("emitter").none(), nb::arg("provider_label").none(),
      nb::arg("run_id").none() = nb::none());
  def_calls(cls, "Perform a chat completion and emit its usage event once it succeeds.");
  def_as_model(cls,
               "Convert this decorator into a `CompletionModel` that records usage the same way (a stream emits once,\n"
               "when it ends, with the usage it reported).");
  def_model_id(cls, "The model id reported by the underlying provider.");
  def_completion_repr(cls, "UsageRecordingCompletionModel");
}

void register_embedding_recorder(nb::module_& m) {
  bridge::HandleClass<&PyUsageRecordingEmbeddingModel::model> cls(
      m, "UsageRecordingEmbeddingModel",
      "UsageRecordingEmbeddingModel(model, emitter, provider_label, run_id=None)\n--\n\n"
      "An `EmbeddingModel` decorator that emits one `UsageEvent` per successful `embed`.");
  // The steps keep the order used by the completion recorder, so the same bad arguments are
  // reported in the same order by both classes.
  cls.init(
      [](nb::handle model, nb::handle emitter, nb::handle provider_label, nb::handle run_id) {
        providers::embedding_model_downcast(model, "model");
        std::string label = bridge::arg_str(provider_label, "provider_label");
        std::optional<std::string> run_text = bridge::arg_opt_str(run_id, "run_id");
        std::shared_ptr<llm::EmbeddingModel> inner = inner_embedding_model(model, "UsageRecordingEmbeddingModel");
        auto sink = emitter_arg(emitter);
        Uuid run = run_id_of(run_text);
        return std::make_shared<llm::decorators::UsageRecordingEmbeddingModel>(std::move(inner), std::move(sink),
                                                                               std::move(label), run);
      },
      nb::arg("model").none(), nb::arg("emitter").none(), nb::arg("provider_label").none(),
      nb::arg("run_id").none() = nb::none());
  def_embedding_surface(cls, "UsageRecordingEmbeddingModel",
                        "Embed a list of texts and emit the call's usage event once it succeeds.");
}

}  // namespace

// emitter_arg needs both emitter types registered by the time a recorder is constructed, which
// registering them at import guarantees.
void register_usage_recording(nb::module_& m) {
  register_emitters(m);
  register_completion_recorder(m);
  register_embedding_recorder(m);
}

}  // namespace travik::python::decorators

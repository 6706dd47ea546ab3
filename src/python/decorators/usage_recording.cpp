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
#include "llm/completion.h"
#include "llm/decorators/usage_recording.h"
#include "llm/embedding_response.h"
#include "llm/stream_chunk.h"
#include "python/bridge/args.h"
#include "python/bridge/classes.h"
#include "python/bridge/instance.h"
#include "python/decorators/embedding_source.h"
#include "python/decorators/py_usage_emitter.h"
#include "python/families.h"
#include "python/providers/completion_model.h"
#include "python/providers/completion_options.h"
#include "python/providers/embedding_model.h"
#include "python/types/messages.h"

namespace nb = nanobind;

namespace travik::python::decorators {

namespace {

struct PyUsageEmitter {};
struct PyNoopUsageEmitter : PyUsageEmitter {};

struct PyUsageRecordingCompletionModel {
  std::shared_ptr<llm::CompletionModel> model;
};

struct PyUsageRecordingEmbeddingModel {
  std::shared_ptr<llm::EmbeddingModel> model;
};

// A NoopUsageEmitter drops events without any call into Python; any other UsageEmitter gets them in its `emit`.
std::shared_ptr<llm::decorators::UsageEmitter> emitter_arg(nb::handle emitter) {
  if (nb::isinstance<PyNoopUsageEmitter>(emitter)) return std::make_shared<llm::decorators::NoopUsageEmitter>();
  if (nb::isinstance<PyUsageEmitter>(emitter)) return make_py_host_usage_emitter(emitter);
  PyErr_SetString(PyExc_TypeError, "expected NoopUsageEmitter or UsageEmitter subclass");
  throw nb::python_error();
}

// None: a new random run id for the decorator; otherwise a UUID in any standard textual form.
Uuid run_id_of(const std::optional<std::string>& text) {
  if (!text) return Uuid::new_v4();
  auto parsed = Uuid::parse(*text);
  if (!parsed) {
    PyErr_SetString(PyExc_ValueError, fmt::format("invalid run_id UUID: {}", parsed.error()).c_str());
    throw nb::python_error();
  }
  return *parsed;
}

void register_emitters(nb::module_& m) {
  nb::class_<PyUsageEmitter> base(
      m, "UsageEmitter",
      "UsageEmitter()\n--\n\n"
      "Base class of usage-event sinks.\n\n"
      "Subclass it and override ``emit(self, event)`` (a plain method or an ``async def``)\n"
      "to receive one `UsageEvent` per successful call of a usage-recording model.");
  base.def(nb::init<>());
  bridge::refuse_constructor_arguments(base);
  base.def(
      "emit",
      [](nb::handle, nb::handle) {
        PyErr_SetString(PyExc_NotImplementedError, "subclass must override emit()");
        throw nb::python_error();
      },
      nb::arg("_event").none(), nb::sig("def emit(self, _event)"),
      "Receive one usage event. Subclasses must override it; the default raises `NotImplementedError`.");
  bridge::finish_class(base);

  nb::class_<PyNoopUsageEmitter, PyUsageEmitter> noop(m, "NoopUsageEmitter", nb::is_final(),
                                                      "NoopUsageEmitter()\n--\n\n"
                                                      "A usage emitter that drops every event.");
  noop.def(nb::init<>());
  noop.def(
      "emit", [](nb::handle, nb::handle) {}, nb::arg("_event").none(), nb::sig("def emit(self, _event)"),
      "Drop the event.");
  noop.def("__repr__", [](nb::handle) { return "NoopUsageEmitter()"; });
  bridge::finish_class(noop);
}

void register_completion_recorder(nb::module_& m) {
  using Py = PyUsageRecordingCompletionModel;
  nb::class_<Py> cls(m, "UsageRecordingCompletionModel", nb::is_final(),
                     "UsageRecordingCompletionModel(model, emitter, provider_label, run_id=None)\n--\n\n"
                     "A `CompletionModel` decorator that emits one `UsageEvent` per successful call.\n\n"
                     "Each event carries `provider_label`, the wrapped model's id, the call's latency, token counts\n"
                     "and cost, and the decorator's run id (`run_id`, or a random UUID drawn once).");
  cls.def(
      "__init__",
      [](Py* self, nb::handle model, nb::handle emitter, nb::handle provider_label, nb::handle run_id) {
        providers::downcast(model, "model");
        std::string label = bridge::arg_str(provider_label, "provider_label");
        std::optional<std::string> run_text = bridge::arg_opt_str(run_id, "run_id");
        std::shared_ptr<llm::CompletionModel> inner = providers::to_dyn_model(model);
        auto sink = emitter_arg(emitter);
        Uuid run = run_id_of(run_text);
        new (self) Py{std::make_shared<llm::decorators::UsageRecordingCompletionModel>(
            std::move(inner), std::move(sink), std::move(label), run)};
      },
      nb::arg("model").none(), nb::arg("emitter").none(), nb::arg("provider_label").none(),
      nb::arg("run_id").none() = nb::none());
  cls.def(
      "complete",
      [](nb::handle self, nb::handle messages, nb::handle options) {
        std::shared_ptr<llm::CompletionModel> model = bridge::self_instance<Py>(self).model;
        std::vector<llm::ChatMessage> records = types::messages_from_py(messages, "messages");
        const providers::PyCompletionOptions* opts = providers::completion_options_arg(options, "options");
        return providers::complete_with_model(std::move(model), std::move(records), opts);
      },
      nb::arg("messages").none(), nb::arg("options").none() = nb::none(),
      nb::sig("def complete(self, messages, options=None)"),
      "Perform a chat completion and emit its usage event once it succeeds.");
  cls.def(
      "as_model", [](nb::handle self) { return providers::create_class_object(bridge::self_instance<Py>(self).model); },
      nb::sig("def as_model(self)"),
      "Convert this decorator into a `CompletionModel` that records usage the same way (a stream emits once,\n"
      "when it ends, with the usage it reported).");
  bridge::def_getter(
      cls, "model_id", [](nb::handle self) { return bridge::self_instance<Py>(self).model->model_id(); },
      "The model id reported by the underlying provider.");
  cls.def("__repr__", [](nb::handle self) {
    return fmt::format("UsageRecordingCompletionModel(model_id='{}')",
                       bridge::self_instance<Py>(self).model->model_id());
  });
  bridge::finish_class(cls);
}

void register_embedding_recorder(nb::module_& m) {
  using Py = PyUsageRecordingEmbeddingModel;
  nb::class_<Py> cls(m, "UsageRecordingEmbeddingModel", nb::is_final(),
                     "UsageRecordingEmbeddingModel(model, emitter, provider_label, run_id=None)\n--\n\n"
                     "An `EmbeddingModel` decorator that emits one `UsageEvent` per successful `embed`.");
  cls.def(
      "__init__",
      [](Py* self, nb::handle model, nb::handle emitter, nb::handle provider_label, nb::handle run_id) {
        providers::embedding_model_downcast(model, "model");
        std::string label = bridge::arg_str(provider_label, "provider_label");
        std::optional<std::string> run_text = bridge::arg_opt_str(run_id, "run_id");
        std::shared_ptr<llm::EmbeddingModel> inner = inner_embedding_model(model, "UsageRecordingEmbeddingModel");
        auto sink = emitter_arg(emitter);
        Uuid run = run_id_of(run_text);
        new (self) Py{std::make_shared<llm::decorators::UsageRecordingEmbeddingModel>(std::move(inner), std::move(sink),
                                                                                      std::move(label), run)};
      },
      nb::arg("model").none(), nb::arg("emitter").none(), nb::arg("provider_label").none(),
      nb::arg("run_id").none() = nb::none());
  cls.def(
      "embed",
      [](nb::handle self, nb::handle texts) {
        std::shared_ptr<llm::EmbeddingModel> model = bridge::self_instance<Py>(self).model;
        return providers::embed_with_model(std::move(model), providers::texts_arg(texts, "texts"));
      },
      nb::arg("texts").none(), nb::sig("def embed(self, texts)"),
      "Embed a list of texts and emit the call's usage event once it succeeds.");
  bridge::def_getter(
      cls, "model_id", [](nb::handle self) { return bridge::self_instance<Py>(self).model->model_id(); },
      "The model id reported by the underlying provider.");
  bridge::def_getter(
      cls, "dimensions", [](nb::handle self) { return bridge::self_instance<Py>(self).model->dimensions(); },
      "Output dimensionality.");
  cls.def("__repr__", [](nb::handle self) {
    const auto& model = bridge::self_instance<Py>(self).model;
    return fmt::format("UsageRecordingEmbeddingModel(model_id='{}', dimensions={})", model->model_id(),
                       model->dimensions());
  });
  bridge::finish_class(cls);
}

}  // namespace

void register_usage_recording(nb::module_& m) {
  register_emitters(m);
  register_completion_recorder(m);
  register_embedding_recorder(m);
}

}  // namespace travik::python::decorators

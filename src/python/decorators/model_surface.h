/*
 * Function templates that put a common set of Python methods on a decorator class, so that each
 * class supplies just its builder, its name and its doc strings. A call first turns the Python
 * arguments into native records, then passes them with the held model to the providers' functions.
 * Methods that start work or make a new object take the shared handle; the getters and reprs only
 * read the model through a reference. def_embedding_surface is complete in itself and already
 * calls def_model_id, while a completion decorator combines the other helpers as it needs.
 */
#pragma once
// The methods the decorator classes share, declared on their HandleClass over the native model they hold: a
// completion decorator's complete, stream, as_model and model_id, an embedding decorator's embed, model_id and
// dimensions, and the reprs naming the class.

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include "python/providers/completion_model.h"
#include "python/providers/embedding_model.h"
#include "python/types/messages.h"

namespace travik::python::decorators {

using CompletionHandle = std::shared_ptr<llm::CompletionModel>;
using EmbeddingHandle = std::shared_ptr<llm::EmbeddingModel>;

// complete, and stream when it has a doc.
template <class Cls>
void def_calls(Cls& cls, const char* complete_doc, const char* stream_doc = nullptr) {
  cls.method(
      "complete",
      [](const CompletionHandle& model, nanobind::handle messages, nanobind::handle options) {
        // Messages are converted before options, so when both are bad the caller sees the error
        // about `messages`. Either error is raised before the model is called.
        std::vector<llm::ChatMessage> records = types::messages_from_py(messages, "messages");
        return providers::complete_with_model(model, std::move(records),
                                              providers::completion_options_arg(options, "options"));
      },
      nanobind::arg("messages").none(), nanobind::arg("options").none() = nanobind::none(),
      nanobind::sig("def complete(self, messages, options=None)"), complete_doc);
  // Without a stream doc the class gets no `stream` method from here, rather than one that fails
  // when called.
  if (stream_doc == nullptr) return;
  cls.method(
      "stream",
      [](const CompletionHandle& model, nanobind::handle messages, nanobind::handle on_chunk,
         nanobind::handle options) {
        std::vector<llm::ChatMessage> records = types::messages_from_py(messages, "messages");
        // `on_chunk` is handed on as it came, None included; nothing here checks that it can be
        // called.
        return providers::stream_with_model(model, std::move(records), on_chunk,
                                            providers::completion_options_arg(options, "options"));
      },
      nanobind::arg("messages").none(), nanobind::arg("on_chunk").none() = nanobind::none(),
      nanobind::arg("options").none() = nanobind::none(),
      nanobind::sig("def stream(self, messages, on_chunk=None, options=None)"), stream_doc);
}

template <class Cls>
void def_as_model(Cls& cls, const char* doc) {
  // The new CompletionModel is built over the same handle the decorator holds. Only the model is
  // passed, without a local engine as wrapped_model does in the middleware code.
  cls.method(
      "as_model", [](const CompletionHandle& model) { return providers::create_class_object(model); },
      nanobind::sig("def as_model(self)"), doc);
}

template <class Cls>
void def_model_id(Cls& cls, const char* doc) {
  // CoreType comes from the class builder, which lets this one getter serve completion and
  // embedding decorators alike.
  cls.getter("model_id", [](const typename Cls::CoreType& model) { return model.model_id(); }, doc);
}

// `Name(model_id='...')`.
template <class Cls>
void def_completion_repr(Cls& cls, const char* name) {
  // Only the pointer `name` is captured, so the string must outlive the class; a literal does.
  cls.repr(
      [name](const llm::CompletionModel& model) { return fmt::format("{}(model_id='{}')", name, model.model_id()); });
}

// embed, model_id, dimensions and `Name(model_id='...', dimensions=N)`.
template <class Cls>
void def_embedding_surface(Cls& cls, const char* name, const char* embed_doc) {
  cls.method(
      "embed",
      [](const EmbeddingHandle& model, nanobind::handle texts) {
        // texts_arg reads the whole argument into native form first, so a bad `texts` fails before
        // the model is asked.
        return providers::embed_with_model(model, providers::texts_arg(texts, "texts"));
      },
      nanobind::arg("texts").none(), nanobind::sig("def embed(self, texts)"), embed_doc);
  def_model_id(cls, "The model id reported by the underlying provider.");
  cls.getter(
      "dimensions", [](const llm::EmbeddingModel& model) { return model.dimensions(); }, "Output dimensionality.");
  cls.repr([name](const llm::EmbeddingModel& model) {
    return fmt::format("{}(model_id='{}', dimensions={})", name, model.model_id(), model.dimensions());
  });
}

}  // namespace travik::python::decorators

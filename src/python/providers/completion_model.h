#pragma once
// The Python class CompletionModel: a wrapper around a native chat model (`inner`), or, for a Python subclass
// that implements `complete` itself, a model that native code reaches through the subclass adapter
// (subclass_model.h). Interpreter lock held throughout; failures raise (nb::python_error).

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "llm/chat_message.h"
#include "llm/completion_model.h"
#include "llm/local_model.h"
#include "python/bridge/borrow.h"
#include "python/providers/completion_options.h"
#include "python/providers/model_prices.h"

namespace travik::python::providers {

// What __init__ of a Python subclass describes.
struct ModelConfig {
  std::optional<std::string> model_id;
  std::optional<std::string> base_url;
  std::optional<std::uint64_t> context_length;
  std::optional<std::uint64_t> max_output_tokens;
  std::optional<std::uint64_t> vram_estimate_bytes;
  std::optional<ModelPrices> pricing;
};

struct PyCompletionModel {
  std::optional<ModelConfig> config;
  std::shared_ptr<llm::CompletionModel> inner;
  std::shared_ptr<llm::LocalModel> local_model;
  // A model whose calls only build and send a request (a remote provider's), or answer at once, before they
  // wait, and the layers over such a model: `complete` may take that first step on the caller's thread.
  bool starts_in_place = false;
  // Layers written in Python wrap the model (a middleware stack with one): `complete` runs the call on the
  // caller's loop thread, where the layers' coroutines run.
  bool python_layers = false;
  bridge::BorrowFlag borrow{0};

  // A subclass instance starts with an empty configuration, which its __init__ fills.
  static void fresh(PyCompletionModel& state) { state.config.emplace(); }
};

// A new object of exactly the class CompletionModel holding the handles.
nanobind::object create_class_object(std::shared_ptr<llm::CompletionModel> inner,
                                     std::shared_ptr<llm::LocalModel> local_model = nullptr);

// create_class_object for a remote provider's model (PyCompletionModel::starts_in_place).
nanobind::object create_remote_class_object(std::shared_ptr<llm::CompletionModel> inner);

// create_remote_class_object for what a provider factory made; raises its error instead.
nanobind::object remote_class_object_or_raise(llm::LlmResult<std::shared_ptr<llm::CompletionModel>> created);

// The state of a CompletionModel (or subclass instance); `argument` names the argument in the TypeError
// (nullptr for a receiver). An instance whose __init__ never ran reads as Python construction left it.
PyCompletionModel& downcast(nanobind::handle object, const char* argument);

// The model handle native code uses: `inner`, or an adapter that calls the Python object's own complete.
std::shared_ptr<llm::CompletionModel> to_dyn_model(nanobind::handle object);

// The model's answer, from a coroutine that holds the model until then: the caller may drop its handle.
asio::awaitable<llm::LlmResult<llm::CompletionResponse>> run_complete(std::shared_ptr<llm::CompletionModel> model,
                                                                      llm::CompletionRequest request);

// The awaitable of `complete` for a model handle: resolves to a CompletionResponse, with the built-in
// exception mapping (ValueError, TimeoutError, RuntimeError "LLM error: {}").
nanobind::object complete_with_model(std::shared_ptr<llm::CompletionModel> model,
                                     std::vector<llm::ChatMessage> messages, const PyCompletionOptions* options,
                                     bool in_place = false, bool on_loop = false);

// `stream` for a model handle: with `on_chunk` the awaitable of callback mode, else a new CompletionStream.
nanobind::object stream_with_model(std::shared_ptr<llm::CompletionModel> model, std::vector<llm::ChatMessage> messages,
                                   nanobind::handle on_chunk, const PyCompletionOptions* options);

void register_completion_model(nanobind::module_& m);

}  // namespace travik::python::providers

#pragma once
// The Python EmbeddingModel: a wrapper around a native embedding model (`inner`, set by the factories and by
// the provider classes' `embedding_model()`), or a base class whose Python subclasses implement `embed`
// themselves and reach native code through PySubclassEmbeddingModel (subclass_embedding_model.h).
// Interpreter lock held throughout; failures raise (nb::python_error).

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "llm/embedding_model.h"
#include "python/bridge/borrow.h"
#include "python/providers/model_prices.h"

namespace travik::python::providers {

// What __init__ of a Python subclass describes.
struct EmbeddingModelConfig {
  std::optional<std::string> model_id;
  std::optional<std::string> base_url;
  std::optional<ModelPrices> pricing;
  std::optional<std::uint64_t> vram_estimate_bytes;
};

struct PyEmbeddingModel {
  std::optional<std::uint64_t> dimensions;
  std::optional<EmbeddingModelConfig> config;
  std::shared_ptr<llm::EmbeddingModel> inner;
  bridge::BorrowFlag borrow{0};

  // A subclass instance starts with an empty configuration, which its __init__ fills.
  static void fresh(PyEmbeddingModel& state) { state.config.emplace(); }
};

// A new object of exactly the class EmbeddingModel around `inner`.
nanobind::object create_embedding_model_object(std::shared_ptr<llm::EmbeddingModel> inner);

// The state of an EmbeddingModel (or subclass instance); `argument` names the argument in the TypeError
// (nullptr for a receiver).
PyEmbeddingModel& embedding_model_downcast(nanobind::handle object, const char* argument);

// The native model of an EmbeddingModel object: its `inner`, or, for a Python subclass without one, the
// adapter that calls the object's own `embed` (subclass_embedding_model.h), reporting the declared model id
// ("subclass" when none) and dimensions (0 when none).
std::shared_ptr<llm::EmbeddingModel> to_dyn_embedding_model(nanobind::handle object);

// `texts` as a list of str: any sequence but a str, every item a str (TypeError naming `name`).
std::vector<std::string> texts_arg(nanobind::handle value, const char* name);

// The awaitable of `embed` on a native model: resolves to an EmbeddingResponse; failures take the built-in
// mapping (ValueError, TimeoutError, RuntimeError "LLM error: {}").
// The model's embeddings, from a coroutine that holds the model until then: the caller may drop its handle.
asio::awaitable<llm::LlmResult<llm::EmbeddingResponse>> run_embed(std::shared_ptr<llm::EmbeddingModel> model,
                                                                  std::vector<std::string> texts);

nanobind::object embed_with_model(std::shared_ptr<llm::EmbeddingModel> model, std::vector<std::string> texts);

// A new Python EmbeddingResponse holding `record`.
nanobind::object embedding_response_to_py(llm::EmbeddingResponse record);

void register_embedding_model(nanobind::module_& m);

}  // namespace travik::python::providers

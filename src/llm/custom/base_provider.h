#pragma once
// BaseProvider: a chat model with instance-level completion defaults. complete() and stream() apply the
// defaults to the request, then hand it to the wrapped model and return its answer unchanged. A custom
// provider serves its chat completions through one, so every such call passes through here.
//
// Not itself a CompletionModel: model id, retry configuration and HTTP client belong to its holder.
// Immutable once built; a copy copies the defaults (sharing their hooks) and shares the wrapped model. The
// BaseProvider must outlive the calls made through it.

#include <asio/awaitable.hpp>

#include <memory>

#include "llm/completion_model.h"
#include "llm/custom/provider_defaults.h"

namespace travik::llm::custom {

class BaseProvider {
 public:
  BaseProvider(CompletionProviderDefaults defaults, std::shared_ptr<CompletionModel> inner);

  // Fails with the defaults' error, before the wrapped model is called, or with the wrapped model's.
  [[nodiscard]] asio::awaitable<LlmResult<CompletionResponse>> complete(CompletionRequest request) const;
  // The defaults act only on the request: the opened stream is the wrapped model's, untouched.
  [[nodiscard]] asio::awaitable<LlmResult<CompletionStream>> stream(CompletionRequest request) const;

  const CompletionProviderDefaults& defaults() const { return defaults_; }
  const std::shared_ptr<CompletionModel>& inner() const { return inner_; }

 private:
  CompletionProviderDefaults defaults_;
  std::shared_ptr<CompletionModel> inner_;
};

}  // namespace travik::llm::custom

#pragma once
// FallbackModel: a CompletionModel over an ordered list of models. A request goes to the first; while a model
// fails transiently (is_retryable), the same request goes to the next, with an info event to
// "travik_llm::fallback" before each move. A permanent error ends the chain at once and is returned
// unchanged; when every model failed transiently, the last one's error is returned. No pause, no retry of
// one model: wrap members in RetryCompletionModel for that. For stream() only the opening is covered.
//
// Immutable and lock-free: any number of calls may run at once. The model id is the first model's.

#include <memory>
#include <string>
#include <vector>

#include "llm/completion_model.h"

namespace travik::llm::decorators {

class FallbackModel final : public CompletionModel {
 public:
  // `models` must not be empty: builders refuse an empty list before they get here.
  explicit FallbackModel(std::vector<std::shared_ptr<CompletionModel>> models);

  std::string model_id() const override;
  // Each model receives its own copy of `request`.
  asio::awaitable<LlmResult<CompletionResponse>> complete(CompletionRequest request) override;
  asio::awaitable<LlmResult<CompletionStream>> stream(CompletionRequest request) override;

  const std::vector<std::shared_ptr<CompletionModel>>& models() const { return models_; }

 private:
  std::vector<std::shared_ptr<CompletionModel>> models_;
};

}  // namespace travik::llm::decorators

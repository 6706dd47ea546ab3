#pragma once
// TracingCompletionModel: wraps any completion model so that each call is one "llm.complete" or
// "llm.stream" span under "travik_telemetry::spans", carrying the provider label, the wrapped model's id,
// the time taken and, for whole answers, token counts and the finish reason. A wrapped provider that
// opens its own completion span records into this one instead, so each call stays one span.
#include <memory>
#include <string>

#include "llm/completion_model.h"

namespace travik::telemetry {

inline constexpr std::string_view kSpansTarget = "travik_telemetry::spans";

class TracingCompletionModel final : public llm::CompletionModel {
 public:
  TracingCompletionModel(std::shared_ptr<llm::CompletionModel> inner, std::string provider);

  std::string model_id() const override;
  asio::awaitable<llm::LlmResult<llm::CompletionResponse>> complete(llm::CompletionRequest request) override;
  // Times only the opening of the stream; the chunks come after the span has closed.
  asio::awaitable<llm::LlmResult<llm::CompletionStream>> stream(llm::CompletionRequest request) override;

  const std::string& provider() const noexcept { return provider_; }

 private:
  std::shared_ptr<llm::CompletionModel> inner_;
  std::string provider_;
};

}  // namespace travik::telemetry

#pragma once
// LlamaCppModel: a LlamaCppProvider as the library's CompletionModel and LocalModel. Messages become role and
// text (the text parts joined with "\n"); of a request's options only max_tokens applies (a bound on the
// generated tokens). Engine errors become the provider error of "llamacpp", or in a stream the completion
// error of the stream kind.

#include <memory>
#include <vector>

#include "llm/chat_message.h"
#include "llm/completion.h"
#include "llm/completion_model.h"
#include "llm/local_model.h"
#include "local/llamacpp/provider.h"

namespace travik::local::llamacpp {

inline constexpr const char* kProviderId = "llamacpp";

std::vector<LlamaCppChatMessage> to_engine_messages(const std::vector<llm::ChatMessage>& messages);

// The response of one generation: usage and timing from the engine's counters.
llm::CompletionResponse to_completion_response(LlamaCppInferenceResult result);

class LlamaCppModel final : public llm::CompletionModel, public llm::LocalModel {
 public:
  explicit LlamaCppModel(LlamaCppProvider provider) : provider_(std::move(provider)) {}

  const LlamaCppProvider& provider() const { return provider_; }

  std::string model_id() const override { return provider_.model_id(); }
  asio::awaitable<llm::LlmResult<llm::CompletionResponse>> complete(llm::CompletionRequest request) override;
  asio::awaitable<llm::LlmResult<llm::CompletionStream>> stream(llm::CompletionRequest request) override;

  asio::awaitable<llm::LlmResult<void>> load() override;
  asio::awaitable<llm::LlmResult<void>> unload() override;
  asio::awaitable<bool> is_loaded() override;

 private:
  LlamaCppProvider provider_;
};

}  // namespace travik::local::llamacpp

#pragma once
// CandleLlmCompletionModel: the tensor-library engine as a CompletionModel. Messages become role and text
// turns (text parts joined with "\n"; other parts dropped); temperature and top_p are widened; max_tokens
// defaults to 512. Responses and the last stream chunk say "stop", or "length" when the generation ended
// at max_tokens. Engine failures are the provider error "candle-llm"; failures inside a stream are its
// last item, a stream-kind completion error. Dropping a stream stops its generation.

#include <string>

#include "llm/completion_model.h"
#include "local/tensor_llm/provider.h"

namespace travik::local::tensor_llm {

inline constexpr std::string_view kDefaultModelId = "candle-local";
inline constexpr std::size_t kDefaultMaxTokens = 512;

class CandleLlmCompletionModel final : public llm::CompletionModel {
 public:
  // Shares `provider`'s engine slot.
  explicit CandleLlmCompletionModel(CandleLlmProvider provider)
      : provider_(std::move(provider)), model_id_(provider_.model_id().value_or(std::string(kDefaultModelId))) {}

  std::string model_id() const override { return model_id_; }
  asio::awaitable<llm::LlmResult<llm::CompletionResponse>> complete(llm::CompletionRequest request) override;
  asio::awaitable<llm::LlmResult<Stream>> stream(llm::CompletionRequest request) override;

 private:
  CandleLlmProvider provider_;
  std::string model_id_;
};

}  // namespace travik::local::tensor_llm

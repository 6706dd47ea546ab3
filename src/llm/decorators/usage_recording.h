#pragma once
// Usage-recording decorators: after every successful call of the model they wrap, they await their emitter
// with one UsageEvent carrying the provider label and run id given at construction, the wrapped model's id,
// the latency of the call and the response's token counts and cost. Failed calls emit nothing and their
// errors pass through unchanged. A stream emits once too: when it ends (or is dropped before its end), with
// the latency of its opening and the tokens and cost its chunks reported (none when they reported none).
//
// No lock and no mutable state: any number of calls may run through one decorator at once.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "llm/completion_model.h"
#include "llm/decorators/usage_emitter.h"
#include "llm/embedding_model.h"

namespace travik::llm::decorators {

// Whole milliseconds of `elapsed`, rounded down.
[[nodiscard]] std::uint64_t latency_ms(std::chrono::steady_clock::duration elapsed);

class UsageRecordingCompletionModel final : public CompletionModel {
 public:
  // Without a run id the events carry the nil UUID (UsageEvent has no absent state).
  UsageRecordingCompletionModel(std::shared_ptr<CompletionModel> inner, std::shared_ptr<UsageEmitter> emitter,
                                std::string provider_label, std::optional<Uuid> run_id = {});

  std::string model_id() const override;
  asio::awaitable<LlmResult<CompletionResponse>> complete(CompletionRequest request) override;
  asio::awaitable<LlmResult<CompletionStream>> stream(CompletionRequest request) override;

  const std::shared_ptr<CompletionModel>& inner() const { return inner_; }

 private:
  std::shared_ptr<CompletionModel> inner_;
  std::shared_ptr<UsageEmitter> emitter_;
  std::string provider_label_;
  std::optional<Uuid> run_id_;
};

class UsageRecordingEmbeddingModel final : public EmbeddingModel {
 public:
  UsageRecordingEmbeddingModel(std::shared_ptr<EmbeddingModel> inner, std::shared_ptr<UsageEmitter> emitter,
                               std::string provider_label, std::optional<Uuid> run_id = {});

  std::string model_id() const override;
  std::size_t dimensions() const override;
  asio::awaitable<LlmResult<EmbeddingResponse>> embed(std::vector<std::string> texts) override;

  const std::shared_ptr<EmbeddingModel>& inner() const { return inner_; }

 private:
  std::shared_ptr<EmbeddingModel> inner_;
  std::shared_ptr<UsageEmitter> emitter_;
  std::string provider_label_;
  std::optional<Uuid> run_id_;
};

}  // namespace travik::llm::decorators

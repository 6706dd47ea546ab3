#pragma once
// CachedCompletionModel: a CompletionModel that answers repeated identical chat requests from memory.
// Only complete() is cached; stream() always goes to the wrapped model. Entries are keyed by cache_key()
// (cache_key.h), served while their age is at most ttl_seconds, and the oldest is evicted when a new key
// arrives at max_entries. Errors of the wrapped model pass through and are never stored.
//
// Each decorator owns one map, created empty; every holder of the decorator shares it, two decorators never
// do. Lookups run in parallel under a shared lock; the wrapped model is called with no lock held, so two
// identical requests arriving together both miss and the later store wins.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "llm/completion_model.h"
#include "llm/decorators/cache_config.h"

namespace travik::llm::decorators {

class CachedCompletionModel final : public CompletionModel {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // The monotonic clock the ages are read from; tests pass their own. Must allow concurrent calls.
  using Clock = std::function<TimePoint()>;

  CachedCompletionModel(std::shared_ptr<CompletionModel> inner, CacheConfig config, Clock clock = {});

  std::string model_id() const override;
  asio::awaitable<LlmResult<CompletionResponse>> complete(CompletionRequest request) override;
  asio::awaitable<LlmResult<CompletionStream>> stream(CompletionRequest request) override;

  const CacheConfig& config() const { return config_; }
  const std::shared_ptr<CompletionModel>& inner() const { return inner_; }

 private:
  struct Store;

  std::shared_ptr<CompletionModel> inner_;
  CacheConfig config_;
  Clock clock_;
  std::shared_ptr<Store> store_;
};

}  // namespace travik::llm::decorators

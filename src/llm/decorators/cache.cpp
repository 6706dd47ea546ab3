// The response cache decorator: lookup, store and eviction.
#include "llm/decorators/cache.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "base/diag/diagnostics.h"
#include "llm/completion.h"
#include "llm/decorators/cache_key.h"
#include "llm/stream_chunk.h"

namespace travik::llm::decorators {

namespace {

constexpr std::string_view kCacheTarget = "travik_llm::cache";

}  // namespace

struct CachedCompletionModel::Store {
  struct Entry {
    CompletionResponse response;
    TimePoint inserted_at;
  };

  std::shared_mutex mutex;
  std::unordered_map<std::uint64_t, Entry> entries;

  std::optional<CompletionResponse> lookup(std::uint64_t key, TimePoint now, std::uint64_t ttl_seconds) {
    std::shared_lock lock(mutex);
    auto found = entries.find(key);
    if (found == entries.end()) return std::nullopt;
    // A stale entry stays where it is: a later store under its key replaces it, or eviction removes it.
    if (now - found->second.inserted_at > std::chrono::seconds(ttl_seconds)) return std::nullopt;
    return found->second.response;
  }

  void store(std::uint64_t key, CompletionResponse response, TimePoint now, std::uint64_t max_entries) {
    std::unique_lock lock(mutex);
    // A full map makes room for a new key only; re-storing a known key just refreshes it. 0 acts as 1.
    if (!entries.empty() && entries.size() >= max_entries && !entries.contains(key)) {
      auto oldest = entries.begin();
      for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->second.inserted_at < oldest->second.inserted_at) oldest = it;
      }
      entries.erase(oldest);
    }
    entries.insert_or_assign(key, Entry{std::move(response), now});
  }
};

CachedCompletionModel::CachedCompletionModel(std::shared_ptr<CompletionModel> inner, CacheConfig config, Clock clock)
    : inner_(std::move(inner)),
      config_(config),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      store_(std::make_shared<Store>()) {}

std::string CachedCompletionModel::model_id() const { return inner_->model_id(); }

asio::awaitable<LlmResult<CompletionResponse>> CachedCompletionModel::complete(CompletionRequest request) {
  // The frame keeps what it uses, so a holder may drop the decorator while a call runs.
  auto inner = inner_;
  auto store = store_;
  const auto config = config_;
  const auto clock = clock_;
  if (config.strategy == CacheStrategy::Off) co_return co_await inner->complete(std::move(request));

  const std::uint64_t key = cache_key(request, inner->model_id());
  if (auto hit = store->lookup(key, clock(), config.ttl_seconds)) {
    TRAVIK_DEBUG(kCacheTarget, "cache hit", diag::field("key", key));
    co_return std::move(*hit);
  }
  auto answer = co_await inner->complete(std::move(request));
  if (answer) store->store(key, *answer, clock(), config.max_entries);
  co_return answer;
}

asio::awaitable<LlmResult<CompletionStream>> CachedCompletionModel::stream(CompletionRequest request) {
  auto inner = inner_;
  co_return co_await inner->stream(std::move(request));
}

std::string_view cache_strategy_name(CacheStrategy strategy) {
  switch (strategy) {
    case CacheStrategy::Off: return "None";
    case CacheStrategy::ContentHash: return "ContentHash";
    case CacheStrategy::AnthropicEphemeral: return "AnthropicEphemeral";
    case CacheStrategy::Auto: return "Auto";
  }
  return "ContentHash";
}

}  // namespace travik::llm::decorators

#pragma once
// RetryMemoryBackend: wraps another backend and runs each failed operation again after an exponential
// back-off (initial_delay_ms x 2^attempt, capped at max_delay_ms; no jitter, no Retry-After). Every error
// is retried alike; the last attempt's error is returned unchanged. One warning per retry.
#include <chrono>
#include <functional>
#include <memory>

#include "base/retry/retry_config.h"
#include "memory/memory_backend.h"

namespace travik::memory::backends {

class RetryMemoryBackend final : public MemoryBackend {
 public:
  // Waits on the awaiting task's executor; tests pass a recorder.
  using Sleep = std::function<asio::awaitable<void>(std::chrono::milliseconds)>;

  RetryMemoryBackend(std::shared_ptr<MemoryBackend> inner, retry::RetryConfig config, Sleep sleep = {});

  asio::awaitable<Result<void, MemoryError>> put(StoredEntry entry) override;
  asio::awaitable<Result<std::optional<StoredEntry>, MemoryError>> get(std::string id) override;
  asio::awaitable<Result<bool, MemoryError>> remove(std::string id) override;
  asio::awaitable<Result<std::vector<StoredEntry>, MemoryError>> list() override;
  asio::awaitable<Result<std::uint64_t, MemoryError>> len() override;
  asio::awaitable<Result<std::vector<StoredEntry>, MemoryError>> search_by_bands(std::vector<std::string> bands,
                                                                                 std::uint64_t limit) override;

  const retry::RetryConfig& config() const { return config_; }
  const std::shared_ptr<MemoryBackend>& inner() const { return inner_; }

  // The wait before the attempt after `attempt` failed.
  static std::uint64_t delay_ms(const retry::RetryConfig& config, std::uint32_t attempt);

 private:
  template <class T, class Op>
  asio::awaitable<Result<T, MemoryError>> retry(const char* operation, Op op);

  std::shared_ptr<MemoryBackend> inner_;
  retry::RetryConfig config_;
  Sleep sleep_;
};

}  // namespace travik::memory::backends

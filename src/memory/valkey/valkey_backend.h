#pragma once
// ValkeyBackend: memory entries in a Valkey or Redis server (key layout in keys.h). Every operation opens
// its own connection (1 s to connect, 500 ms per request) and drops it; writes go as one MULTI/EXEC
// pipeline. Commands are RESP arrays of bulk strings, so ids and band texts never become command text.
// A stored value that does not read is skipped with a warning by list and band search.
#include <chrono>
#include <memory>
#include <string>

#include "memory/memory_backend.h"
#include "valkey/valkey_url.h"

namespace travik::valkey {
class ValkeyConnection;
}

namespace travik::memory::valkey {

// The shared Valkey client, spelled here without its namespace.
using ::travik::valkey::ValkeyAddress;
using ::travik::valkey::ValkeyConnection;

class ValkeyBackend final : public MemoryBackend {
 public:
  // Parses the URL (no I/O); the error is the URL parser's text.
  [[nodiscard]] static Result<std::shared_ptr<ValkeyBackend>, std::string> create(std::string_view url);
  [[nodiscard]] static Result<std::shared_ptr<ValkeyBackend>, std::string> create(std::string_view url,
                                                                                  std::string prefix);

  asio::awaitable<Result<void, MemoryError>> put(StoredEntry entry) override;
  asio::awaitable<Result<std::optional<StoredEntry>, MemoryError>> get(std::string id) override;
  asio::awaitable<Result<bool, MemoryError>> remove(std::string id) override;
  asio::awaitable<Result<std::vector<StoredEntry>, MemoryError>> list() override;
  asio::awaitable<Result<std::uint64_t, MemoryError>> len() override;
  asio::awaitable<Result<std::vector<StoredEntry>, MemoryError>> search_by_bands(std::vector<std::string> bands,
                                                                                 std::uint64_t limit) override;

  const std::string& prefix() const { return prefix_; }

  ValkeyBackend(ValkeyAddress address, std::string prefix);
  ~ValkeyBackend() override;

 private:
  asio::awaitable<Result<std::unique_ptr<ValkeyConnection>, MemoryError>> connection() const;

  ValkeyAddress address_;
  std::string prefix_;
};

}  // namespace travik::memory::valkey

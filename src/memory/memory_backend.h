#pragma once
// MemoryBackend: where a memory's entries live. It keeps StoredEntry records by id and finds candidates
// by LSH band; it knows nothing of embeddings or scoring. Held as std::shared_ptr and called from several
// tasks at once: every implementation guards its own state. A Python class implements it through the
// binding layer's adapter, so every operation is a coroutine and every failure a MemoryError value.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "memory/memory_error.h"
#include "memory/ranking.h"
#include "memory/search_codes.h"
#include "memory/stored_entry.h"

namespace travik::memory {

class MemoryBackend {
 public:
  virtual ~MemoryBackend() = default;

  // Stores the entry under its id, replacing an entry already stored there.
  virtual asio::awaitable<Result<void, MemoryError>> put(StoredEntry entry) = 0;
  virtual asio::awaitable<Result<std::optional<StoredEntry>, MemoryError>> get(std::string id) = 0;
  // True when an entry with that id existed.
  virtual asio::awaitable<Result<bool, MemoryError>> remove(std::string id) = 0;
  // Every entry once, in the backend's own order.
  virtual asio::awaitable<Result<std::vector<StoredEntry>, MemoryError>> list() = 0;
  virtual asio::awaitable<Result<std::uint64_t, MemoryError>> len() = 0;
  // len() == 0; an error of len() passes through.
  virtual asio::awaitable<Result<bool, MemoryError>> is_empty();
  // At most `limit` entries sharing at least one band with `bands`, each once; an empty list matches none.
  virtual asio::awaitable<Result<std::vector<StoredEntry>, MemoryError>> search_by_bands(std::vector<std::string> bands,
                                                                                         std::uint64_t limit) = 0;

  // The store's full scan: every entry filtered and scored, the best `limit` kept (ranking.h). The
  // default lists every entry; a backend that holds its entries in memory scores them in place instead
  // of copying them all. `score` lives until the returned task ends.
  virtual asio::awaitable<Result<std::vector<MemoryResult>, MemoryError>> rank_all(std::optional<Json> filter,
                                                                                   std::uint64_t limit, ScoreFn score);

  // A search by fingerprints: with bands, every band candidate filtered and ranked, or when none shares a
  // band, every entry; without bands, every entry. The default goes through search_by_bands and rank_all,
  // scoring each entry from its texts; a backend that keeps the entries' codes in memory scans those.
  virtual asio::awaitable<Result<std::vector<MemoryResult>, MemoryError>> rank_codes(SearchCodes codes,
                                                                                     std::optional<Json> filter,
                                                                                     std::uint64_t limit);
};

}  // namespace travik::memory

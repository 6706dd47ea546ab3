/*
 * Answers each backend operation with one call on the shared EntryMap, which does its own locking.
 * No coroutine here awaits anything, so once started it runs to its result in one go. An asio
 * awaitable starts only when awaited, which is why arguments are taken by value: they live in the
 * coroutine until then.
 */
#include "memory/backends/in_memory_backend.h"

#include <nlohmann/json.hpp>

namespace travik::memory::backends {

asio::awaitable<Result<void, MemoryError>> InMemoryBackend::put(StoredEntry entry) {
  // Whether an entry was replaced is dropped here, as the interface reports only success.
  entries_->put(std::move(entry));
  co_return Result<void, MemoryError>{};
}

asio::awaitable<Result<std::optional<StoredEntry>, MemoryError>> InMemoryBackend::get(std::string id) {
  co_return entries_->get(id);
}

asio::awaitable<Result<bool, MemoryError>> InMemoryBackend::remove(std::string id) {
  // The removed entry is discarded; an unknown id gives false, not an error.
  co_return entries_->take(id).has_value();
}

asio::awaitable<Result<std::vector<StoredEntry>, MemoryError>> InMemoryBackend::list() { co_return entries_->list(); }

asio::awaitable<Result<std::uint64_t, MemoryError>> InMemoryBackend::len() { co_return entries_->size(); }

asio::awaitable<Result<std::vector<StoredEntry>, MemoryError>> InMemoryBackend::search_by_bands(
    std::vector<std::string> bands, std::uint64_t limit) {
  co_return entries_->search_by_bands(bands, limit);
}

asio::awaitable<Result<std::vector<MemoryResult>, MemoryError>> InMemoryBackend::rank_all(std::optional<Json> filter,
                                                                                          std::uint64_t limit,
                                                                                          ScoreFn score) {
  co_return entries_->rank(filter, limit, score);
}

asio::awaitable<Result<std::vector<MemoryResult>, MemoryError>> InMemoryBackend::rank_codes(SearchCodes codes,
                                                                                            std::optional<Json> filter,
                                                                                            std::uint64_t limit) {
  co_return entries_->rank_codes(codes, filter, limit);
}

}  // namespace travik::memory::backends

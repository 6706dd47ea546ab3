#include "memory/backends/in_memory_backend.h"

#include <nlohmann/json.hpp>

namespace travik::memory::backends {

asio::awaitable<MemoryOutcome<void>> InMemoryBackend::put(StoredEntry entry) {
  entries_->put(std::move(entry));
  co_return MemoryOutcome<void>{};
}

asio::awaitable<MemoryOutcome<std::optional<StoredEntry>>> InMemoryBackend::get(std::string id) {
  co_return entries_->get(id);
}

asio::awaitable<MemoryOutcome<bool>> InMemoryBackend::remove(std::string id) {
  co_return entries_->take(id).has_value();
}

asio::awaitable<MemoryOutcome<std::vector<StoredEntry>>> InMemoryBackend::list() { co_return entries_->list(); }

asio::awaitable<MemoryOutcome<std::uint64_t>> InMemoryBackend::len() { co_return entries_->size(); }

asio::awaitable<MemoryOutcome<std::vector<StoredEntry>>> InMemoryBackend::search_by_bands(
    std::vector<std::string> bands, std::uint64_t limit) {
  co_return entries_->search_by_bands(bands, limit);
}

asio::awaitable<MemoryOutcome<std::vector<MemoryResult>>> InMemoryBackend::rank_all(std::optional<Json> filter,
                                                                                    std::uint64_t limit,
                                                                                    ScoreFn score) {
  co_return entries_->rank(filter, limit, score);
}

}  // namespace travik::memory::backends

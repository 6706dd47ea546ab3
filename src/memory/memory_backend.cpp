/*
 * Ranks stored entries against a query on top of the backend's own list and band lookup. A query
 * with bands first tries the entries that share one; without bands or without candidates, ranking
 * falls back to the full list. Both routes end in rank_entries, and a failed lookup is returned at
 * once.
 */
#include "memory/memory_backend.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace travik::memory {

asio::awaitable<Result<bool, MemoryError>> MemoryBackend::is_empty() {
  auto count = co_await len();
  if (!count) co_return fail(std::move(count.error()));
  co_return *count == 0;
}

asio::awaitable<Result<std::vector<MemoryResult>, MemoryError>> MemoryBackend::rank_all(std::optional<Json> filter,
                                                                                        std::uint64_t limit,
                                                                                        ScoreFn score) {
  auto entries = co_await list();
  if (!entries) co_return fail(std::move(entries.error()));
  co_return rank_entries(std::move(*entries), filter, limit, score);
}

asio::awaitable<Result<std::vector<MemoryResult>, MemoryError>> MemoryBackend::rank_codes(SearchCodes codes,
                                                                                          std::optional<Json> filter,
                                                                                          std::uint64_t limit) {
  // Holds a reference to codes, which stays valid because the parameter lives in this coroutine's
  // frame until the awaited ranking finishes.
  auto score = [&codes](const StoredEntry& entry) { return codes.score(entry); };
  if (!codes.bands.empty()) {
    // Every band candidate is fetched, not a multiple of the limit: the backend's order must not decide
    // which candidates get scored.
    auto candidates = co_await search_by_bands(codes.bands, std::numeric_limits<std::uint64_t>::max());
    if (!candidates) co_return fail(std::move(candidates.error()));
    // Any candidate at all settles the route: if the filter then rejects them all, the full list
    // is not tried.
    if (!candidates->empty()) co_return rank_entries(std::move(*candidates), filter, limit, score);
  }
  co_return co_await rank_all(std::move(filter), limit, score);
}

}  // namespace travik::memory

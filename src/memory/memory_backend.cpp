#include "memory/memory_backend.h"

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

}  // namespace travik::memory

#include "memory/memory_backend.h"

namespace travik::memory {

asio::awaitable<MemoryOutcome<bool>> MemoryBackend::is_empty() {
  auto count = co_await len();
  if (!count) co_return fail(std::move(count.error()));
  co_return *count == 0;
}

}  // namespace travik::memory

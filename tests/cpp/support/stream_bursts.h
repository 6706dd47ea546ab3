#pragma once
// Reading a completion stream as a consumer that pays per hand-over does (the Python stream modes): each wait
// followed by every item already at hand, so tests can see which items a source hands over without waiting.

#include <chrono>
#include <cstddef>
#include <thread>
#include <utility>
#include <vector>

#include "llm/completion_model.h"
#include "llm/error.h"
#include "llm/stream_chunk.h"
#include "support/run_task.h"

namespace travik::testing {

struct Bursts {
  std::vector<llm::LlmResult<llm::StreamChunk>> items;
  std::size_t waits = 0;  // the next() calls that gave an item; the other items came by try_next()
};

inline Bursts drain_in_bursts(llm::CompletionStream stream) {
  return run([](llm::CompletionStream s) -> asio::awaitable<Bursts> {
    Bursts read;
    while (auto item = co_await s.next()) {
      ++read.waits;
      read.items.push_back(std::move(*item));
      while (auto more = s.try_next()) read.items.push_back(std::move(*more));
    }
    co_return read;
  }(std::move(stream)));
}

// Up to `count` items taken by try_next() alone, for a producer on another thread that queues them ahead of the
// reader: polls until they have come, or gives up after ten seconds with what it has.
inline std::vector<llm::LlmResult<llm::StreamChunk>> take_at_hand(llm::CompletionStream& stream, std::size_t count) {
  std::vector<llm::LlmResult<llm::StreamChunk>> items;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (items.size() < count && std::chrono::steady_clock::now() < give_up) {
    if (auto item = stream.try_next()) items.push_back(std::move(*item));
    else std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return items;
}

}  // namespace travik::testing

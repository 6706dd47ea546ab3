#pragma once
// Helpers of the content-store tests: awaiting a store operation from the test thread, building byte
// streams from fixed items, and draining a stream into its chunks.

#include <string>
#include <utility>
#include <vector>

#include "base/runtime/runtime.h"
#include "content/content_store.h"

namespace travik::testing {

// Runs the operation on the runtime's worker pool and waits for it.
template <class T>
T await(asio::awaitable<T> operation) {
  return runtime::block_on(std::move(operation));
}

inline content::ByteStream stream_of(std::vector<llm::LlmResult<std::string>> items) {
  return content::ByteStream::from_items(std::move(items));
}

struct Drained {
  std::vector<std::string> chunks;
  std::optional<llm::TravikError> error;  // the error item, when the stream ended with one
  std::string joined() const {
    std::string out;
    for (const auto& chunk : chunks) out += chunk;
    return out;
  }
};

inline asio::awaitable<Drained> drain_stream(content::ByteStream stream) {
  Drained out;
  while (auto item = co_await stream.next()) {
    if (!*item) {
      out.error = item->error();
      continue;
    }
    out.chunks.push_back(std::move(**item));
  }
  co_return out;
}

inline Drained drain(content::ByteStream stream) { return await(drain_stream(std::move(stream))); }

}  // namespace travik::testing

#pragma once
// SharedAsyncStream<T>: an AsyncStream of results that several callers pull from. Pulls are served one at a
// time, in the order they arrive; the end or the first error item closes the stream, and every later pull
// finds it ended. A pull cancelled while it waits for its item gives up its place and leaves the stream open.

#include <asio/awaitable.hpp>

#include <optional>
#include <utility>

#include "base/runtime/async_semaphore.h"
#include "llm/async_stream.h"

namespace travik::llm {

template <class T>
class SharedAsyncStream {
 public:
  explicit SharedAsyncStream(AsyncStream<T> stream) : stream_(std::move(stream)) {}

  // The next item (an error item closes the stream), or std::nullopt once the stream has ended.
  asio::awaitable<std::optional<T>> pull() {
    auto permit = co_await lock_.acquire();
    std::optional<T> item = co_await stream_.next();
    if (item && !*item) stream_ = AsyncStream<T>();  // drops the source at once
    co_return item;
  }

 private:
  runtime::AsyncSemaphore lock_{1};
  AsyncStream<T> stream_;
};

}  // namespace travik::llm

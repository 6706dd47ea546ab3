#pragma once
// AsyncStream<T>: an owned, single-consumer asynchronous stream, the result type of every streaming
// model operation (CompletionModel::stream hands out an AsyncStream<LlmResult<StreamChunk>>).
//
// next() yields the items in order, then std::nullopt at the end and for ever after. What an item
// means (an error item may or may not end the stream) is the producer's contract, not the stream's.
// Destroying the stream early destroys its source, which must release whatever feeds it. Not safe for
// concurrent next() calls; the stream itself may move between threads between calls.

#include <asio/awaitable.hpp>

#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace travik::llm {

template <class T>
class AsyncStream {
 public:
  // What a stream reads from; providers and engines supply their own.
  class Source {
   public:
    virtual ~Source() = default;
    // The next item, or std::nullopt once the stream has ended.
    virtual asio::awaitable<std::optional<T>> next() = 0;
    // The next item when it is at hand without waiting (already received and decoded), else std::nullopt;
    // never the end. Lets a consumer that pays per hand-over take a burst at once.
    virtual std::optional<T> try_next() { return std::nullopt; }
  };

  AsyncStream() = default;  // a stream that has already ended
  explicit AsyncStream(std::unique_ptr<Source> source) : source_(std::move(source)) {}

  // A stream over fixed items, for fixed answers and for tests of stream consumers.
  static AsyncStream from_items(std::vector<T> items) {
    return AsyncStream(std::make_unique<ItemSource>(std::move(items)));
  }

  AsyncStream(AsyncStream&&) noexcept = default;
  AsyncStream& operator=(AsyncStream&&) noexcept = default;

  asio::awaitable<std::optional<T>> next() {
    if (!source_) co_return std::nullopt;
    // An item already at hand is taken without starting the source's own coroutine.
    if (std::optional<T> ready = source_->try_next()) co_return ready;
    std::optional<T> item = co_await source_->next();
    if (!item) source_.reset();  // the source is done with; later calls end at once
    co_return item;
  }

  // The next item if it is at hand without waiting, else std::nullopt (which does not mean the end).
  std::optional<T> try_next() { return source_ ? source_->try_next() : std::nullopt; }

 private:
  class ItemSource final : public Source {
   public:
    explicit ItemSource(std::vector<T> items)
        : items_(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end())) {}
    std::optional<T> try_next() override {
      if (items_.empty()) return std::nullopt;
      std::optional<T> item(std::move(items_.front()));
      items_.pop_front();
      return item;
    }
    asio::awaitable<std::optional<T>> next() override {
      if (items_.empty()) co_return std::nullopt;
      std::optional<T> item(std::move(items_.front()));
      items_.pop_front();
      co_return item;
    }

   private:
    std::deque<T> items_;
  };

  std::unique_ptr<Source> source_;
};

}  // namespace travik::llm

#pragma once
// StreamPipe: a bounded queue from a producer (a local engine's generation, a stream read ahead) to its reader,
// which the reader can give up at any moment without leaving the producer waiting for room.

#include <asio/async_result.hpp>
#include <asio/experimental/channel_error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <future>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "base/runtime/channel.h"

namespace travik::runtime {

// Sends start under `mutex_` and abandon() cancels, then closes, under it: asio's close() leaves a sender that
// waits for room waiting, so the cancel wakes it first, and no send can start between that cancel and the close.
template <class T>
class StreamPipe {
 public:
  explicit StreamPipe(std::size_t capacity) : channel_(executor(), capacity) {}
  StreamPipe(const StreamPipe&) = delete;
  StreamPipe& operator=(const StreamPipe&) = delete;

  // From a blocking task: hands `item` to the reader, waiting while the queue is full; false once the reader has
  // gone.
  bool send(T item) {
    std::promise<bool> sent;
    auto done = sent.get_future();
    {
      std::lock_guard lock(mutex_);
      if (abandoned_) return false;
      channel_.async_send(asio::error_code{}, std::move(item), [&sent](asio::error_code ec) { sent.set_value(!ec); });
    }
    return done.get();
  }

  // From a coroutine: as send(), without holding a thread while the queue is full.
  asio::awaitable<bool> async_send(T item) {
    auto initiate = [this, &item](auto handler) {
      std::lock_guard lock(mutex_);
      if (abandoned_) {
        asio::post(channel_.get_executor(), [handler = std::move(handler)]() mutable { std::move(handler)(false); });
        return;
      }
      channel_.async_send(asio::error_code{}, std::move(item),
                          [handler = std::move(handler)](asio::error_code ec) mutable { std::move(handler)(!ec); });
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>(initiate, asio::use_awaitable);
  }

  // The next item; an error once the pipe has been abandoned. (Asio 1.22 drops the queued items at close(); later
  // releases still hand them out, so the pipe answers for itself.)
  asio::awaitable<std::tuple<asio::error_code, T>> receive() {
    if (abandoned_) co_return std::tuple<asio::error_code, T>(asio::experimental::error::channel_closed, T{});
    co_return co_await channel_.async_receive(runtime::use_tuple);
  }

  // The next item if one is already queued, without waiting; nothing when none is (or the pipe is closed).
  std::optional<T> try_receive() {
    if (abandoned_) return std::nullopt;
    std::optional<T> item;
    channel_.try_receive([&item](asio::error_code ec, T value) {
      if (!ec) item.emplace(std::move(value));
    });
    return item;
  }

  // Wakes a waiting send with a failure and fails every later one; the reader calls it when it goes.
  void abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    channel_.cancel();
    channel_.close();
  }

  bool abandoned() const { return abandoned_; }

 private:
  Channel<T> channel_;
  std::mutex mutex_;
  std::atomic<bool> abandoned_ = false;
};

}  // namespace travik::runtime

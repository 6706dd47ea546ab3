#include "content/read_ahead.h"

#include <atomic>

#include "base/runtime/runtime.h"
#include "base/runtime/stream_pipe.h"

namespace travik::content {
namespace {

using Item = ReadAhead::Item;
using Pipe = runtime::StreamPipe<std::optional<Item>>;  // std::nullopt marks the end

// Moves the stream's items into the pipe until its end or its first error, then sends the end marker; stops
// early once the reader has gone.
asio::awaitable<void> drain(ByteStream stream, std::shared_ptr<Pipe> pipe) {
  for (;;) {
    std::optional<Item> item = co_await stream.next();
    if (!item) break;
    const bool is_error = !item->has_value();
    if (!co_await pipe->async_send(std::move(item))) co_return;
    if (is_error) break;
  }
  co_await pipe->async_send(std::nullopt);
}

}  // namespace

// The reader's end. Dropping it gives up the pipe, which wakes a drain task waiting for room.
struct ReadAhead::State {
  std::shared_ptr<Pipe> pipe;
  std::atomic<bool> ended{false};
  explicit State(std::size_t capacity) : pipe(std::make_shared<Pipe>(capacity)) {}
  ~State() { pipe->abandon(); }

  static asio::awaitable<std::optional<Item>> receive(std::shared_ptr<State> state) {
    if (state->ended.load()) co_return std::nullopt;
    auto [ec, item] = co_await state->pipe->receive();
    if (ec || !item) {
      state->ended.store(true);
      state->pipe->abandon();  // wakes concurrent receivers; nothing is queued after the end marker
      co_return std::nullopt;
    }
    co_return std::move(item);
  }
};

ReadAhead::ReadAhead(ByteStream stream, std::size_t capacity) : state_(std::make_shared<State>(capacity)) {
  runtime::spawn(drain(std::move(stream), state_->pipe), [](runtime::Outcome<void>) {});
}

asio::awaitable<std::optional<Item>> ReadAhead::next() const { return State::receive(state_); }

}  // namespace travik::content

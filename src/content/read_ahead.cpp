#include "content/read_ahead.h"

#include <atomic>

#include "base/runtime/channel.h"
#include "base/runtime/runtime.h"

namespace travik::content {
namespace {

using Item = ReadAhead::Item;
using ItemChannel = runtime::Channel<Item>;

// Moves the stream's items into the channel until its end, its first error, or the receiver is gone;
// then sends the end marker (eof).
asio::awaitable<void> drain(ByteStream stream, std::shared_ptr<ItemChannel> channel) {
  for (;;) {
    std::optional<Item> item = co_await stream.next();
    if (!item) break;
    const bool is_error = !item->has_value();
    auto [ec] = co_await channel->async_send(asio::error_code{}, std::move(*item), runtime::use_tuple);
    if (ec) co_return;  // the consumer dropped its end
    if (is_error) break;
  }
  auto [ec] = co_await channel->async_send(asio::error::eof, Item{}, runtime::use_tuple);
  (void)ec;
}

}  // namespace

// The receiving end. Dropping it stops the drain task: close() alone fails later sends but leaves a send
// that waits for room waiting for ever, so that one is cancelled first (cancel() after close() would take
// it for a receiver).
struct ReadAhead::State {
  std::shared_ptr<ItemChannel> channel;
  std::atomic<bool> ended{false};
  explicit State(std::size_t capacity) : channel(runtime::make_channel<Item>(capacity)) {}
  ~State() {
    channel->cancel();
    channel->close();
  }

  static asio::awaitable<std::optional<Item>> receive(std::shared_ptr<State> state) {
    if (state->ended.load()) co_return std::nullopt;
    auto [ec, item] = co_await state->channel->async_receive(runtime::use_tuple);
    if (ec) {
      state->ended.store(true);
      state->channel->close();  // wakes concurrent receivers; nothing is queued after the end marker
      co_return std::nullopt;
    }
    co_return std::move(item);
  }
};

ReadAhead::ReadAhead(ByteStream stream, std::size_t capacity) : state_(std::make_shared<State>(capacity)) {
  runtime::spawn(drain(std::move(stream), state_->channel), [](runtime::Outcome<void>) {});
}

asio::awaitable<std::optional<Item>> ReadAhead::next() const { return State::receive(state_); }

}  // namespace travik::content

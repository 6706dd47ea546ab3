#pragma once
// Channels between runtime tasks (for example, chunks of streamed generation handed from the blocking
// pool to the async side). Thread-safe: senders and receivers may run on different strands.
//
//   auto channel = runtime::make_channel<Chunk>(16);
//   co_await channel->async_send(asio::error_code{}, chunk, runtime::use_tuple);
//   auto [ec, chunk] = co_await channel->async_receive(runtime::use_tuple);
//
// Trap: with asio 1.22, close() drops the values still buffered and every later receive fails at once.
// End a stream by sending a last message that carries an error code (asio::error::eof), and keep close()
// for abandoning the channel.

#include "base/runtime/runtime.h"

#include <asio/error.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <cstddef>
#include <memory>

namespace travik::runtime {

template <class T>
using Channel = asio::experimental::concurrent_channel<void(asio::error_code, T)>;

// A channel on the worker pool holding up to `capacity` values before senders wait.
template <class T>
std::shared_ptr<Channel<T>> make_channel(std::size_t capacity) {
  return std::make_shared<Channel<T>>(executor(), capacity);
}

}  // namespace travik::runtime

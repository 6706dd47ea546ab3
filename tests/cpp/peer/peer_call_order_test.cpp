// Calls through one client slot run one at a time, in the order they were taken, whatever order their tasks
// start in; a place given up (dropped unused or cancelled while waiting) lets the next call go ahead.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "peer/call_order.h"

namespace travik::peer {
namespace {

// Records when each call starts and ends, yielding in between so an overlapping call could slip in.
struct Recorder {
  std::vector<std::string> log;
  asio::awaitable<int> call(int id) {
    log.push_back("start " + std::to_string(id));
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    log.push_back("end " + std::to_string(id));
    co_return id;
  }
};

using Slot = ClientSlot<std::unique_ptr<Recorder>>;

TEST(PeerCallOrder, CallsRunOneAtATimeInTakenOrder) {
  asio::io_context io;
  auto slot = std::make_shared<Slot>(std::make_unique<Recorder>());
  std::vector<asio::awaitable<int>> calls;
  for (int id = 0; id < 3; ++id) calls.push_back(locked_call(slot, &Recorder::call, id));
  // Started last to first: each still waits for the calls taken before it.
  for (int id = 2; id >= 0; --id) asio::co_spawn(io, std::move(calls[id]), asio::detached);
  io.run();
  EXPECT_EQ(slot->client->log, (std::vector<std::string>{"start 0", "end 0", "start 1", "end 1", "start 2", "end 2"}));
}

TEST(PeerCallOrder, GivenUpPlacesLetTheNextCallGo) {
  asio::io_context io;
  auto slot = std::make_shared<Slot>(std::make_unique<Recorder>());
  std::optional<CallOrder::Turn> held(slot->order->take(slot->order));
  asio::co_spawn(io, locked_call(slot, &Recorder::call, 1), asio::detached);
  asio::cancellation_signal cancel;
  std::exception_ptr cancelled;
  asio::co_spawn(
      io, locked_call(slot, &Recorder::call, 2),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error, int) { cancelled = error; }));
  asio::co_spawn(io, locked_call(slot, &Recorder::call, 3), asio::detached);
  io.poll();
  EXPECT_TRUE(slot->client->log.empty());  // the held place is first in line
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_TRUE(cancelled);
  held.reset();  // dropped without waiting
  io.run();
  EXPECT_EQ(slot->client->log, (std::vector<std::string>{"start 1", "end 1", "start 3", "end 3"}));
}

}  // namespace
}  // namespace travik::peer

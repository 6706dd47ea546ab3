// StreamPipe: giving up the stream wakes a generation that waits for room, ends the reader and fails later sends.

#include "base/runtime/stream_pipe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "base/runtime/runtime.h"

namespace travik::runtime {
namespace {

using Pipe = StreamPipe<int>;

// Sends `item` the way a generation does: from a blocking task, or from a coroutine.
struct Sender {
  const char* name;
  std::function<std::future<bool>(std::shared_ptr<Pipe>, int)> start;
};

// Detached, so a send that is never woken fails the test instead of hanging it.
std::future<bool> send_from_a_thread(std::shared_ptr<Pipe> pipe, int item) {
  auto sent = std::make_shared<std::promise<bool>>();
  auto done = sent->get_future();
  std::thread([pipe, item, sent] { sent->set_value(pipe->send(item)); }).detach();
  return done;
}

std::future<bool> send_from_a_task(std::shared_ptr<Pipe> pipe, int item) {
  auto sent = std::make_shared<std::promise<bool>>();
  auto done = sent->get_future();
  runtime::spawn(pipe->async_send(item),
                 [sent](runtime::Outcome<bool> outcome) { sent->set_value(outcome && *outcome); });
  return done;
}

const Sender kSenders[] = {{"blocking", &send_from_a_thread}, {"coroutine", &send_from_a_task}};

TEST(StreamPipeTest, GivingUpWakesASendThatWaitsForRoom) {
  for (const Sender& sender : kSenders) {
    SCOPED_TRACE(sender.name);
    auto pipe = std::make_shared<Pipe>(1);
    auto first = sender.start(pipe, 1);
    ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(first.get());  // the queue is now full
    auto waiting = sender.start(pipe, 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // lets that send start waiting for room
    pipe->abandon();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the send was never woken";
    EXPECT_FALSE(waiting.get());
  }
}

TEST(StreamPipeTest, AReceiveAfterGivingUpEnds) {
  Pipe pipe(4);
  ASSERT_TRUE(pipe.send(1));
  pipe.abandon();
  auto [ec, item] = runtime::block_on(pipe.receive());
  EXPECT_TRUE(ec);
}

TEST(StreamPipeTest, SendsAfterGivingUpReportGone) {
  for (const Sender& sender : kSenders) {
    SCOPED_TRACE(sender.name);
    auto pipe = std::make_shared<Pipe>(4);
    EXPECT_FALSE(pipe->abandoned());
    pipe->abandon();
    EXPECT_TRUE(pipe->abandoned());
    auto sent = sender.start(pipe, 1);
    ASSERT_EQ(sent.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(sent.get());
  }
}

}  // namespace
}  // namespace travik::runtime

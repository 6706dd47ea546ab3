#include "base/runtime/runtime.h"
#include "base/runtime/channel.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>

#include <future>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace runtime = travik::runtime;
using namespace std::chrono_literals;

namespace {

std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

template <class T>
runtime::Outcome<T> wait_outcome(asio::awaitable<T> task, runtime::TaskHandle* handle = nullptr) {
  std::promise<runtime::Outcome<T>> promise;
  auto future = promise.get_future();
  auto h = runtime::spawn(std::move(task), [&](runtime::Outcome<T> outcome) { promise.set_value(std::move(outcome)); });
  if (handle) *handle = h;
  return future.get();
}

asio::awaitable<int> add_later(int a, int b) {
  co_await runtime::sleep_for(1ms);
  co_return a + b;
}

TEST(Runtime, SpawnRunsOnNamedWorkersAndDeliversTheValue) {
  std::promise<std::pair<int, std::string>> promise;
  runtime::spawn(add_later(2, 3), [&](runtime::Outcome<int> outcome) {
    promise.set_value({outcome.value(), thread_name()});
  });
  auto [value, name] = promise.get_future().get();
  EXPECT_EQ(value, 5);
  EXPECT_EQ(name, "travik-worker");
}

asio::awaitable<bool> sleep_long(std::promise<void>* started) {
  started->set_value();
  co_return co_await runtime::sleep_for(std::chrono::hours(1));
}

TEST(Runtime, CancelEndsTheCurrentWait) {
  std::promise<void> started;
  std::promise<runtime::Outcome<bool>> done;
  auto handle = runtime::spawn(sleep_long(&started), [&](runtime::Outcome<bool> o) { done.set_value(std::move(o)); });
  started.get_future().get();
  handle.cancel();
  auto outcome = done.get_future().get();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(*outcome);  // the timer reported cancellation as a value
  handle.cancel();         // after the end: no effect
}

TEST(Runtime, CancelRightAfterSpawnEndsTheTask) {
  // Spawns from a thread outside the pool are launched later, in batches: a cancel may come before the
  // task's first step, and must still end it.
  constexpr int kTasks = 200;
  std::vector<std::promise<runtime::Outcome<bool>>> done(kTasks);
  for (auto& promise : done) {
    auto handle = runtime::spawn(runtime::sleep_for(std::chrono::hours(1)),
                                 [&promise](runtime::Outcome<bool> o) { promise.set_value(std::move(o)); });
    handle.cancel();
  }
  for (int idx = 0; idx < kTasks; ++idx) {
    auto future = done[idx].get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "task " << idx;
    auto outcome = future.get();
    EXPECT_TRUE(!outcome.has_value() || !*outcome) << "task " << idx << " slept to the end";
  }
}

asio::awaitable<int> sleep_then_continue() {
  co_await runtime::sleep_for(std::chrono::hours(1));
  co_await runtime::sleep_for(1ms);  // a cancelled task stops at its next co_await
  co_return 1;
}

TEST(Runtime, CancelledTaskEndsWithAnException) {
  std::promise<runtime::Outcome<int>> done;
  auto handle = runtime::spawn(sleep_then_continue(), [&](runtime::Outcome<int> o) { done.set_value(std::move(o)); });
  std::this_thread::sleep_for(5ms);
  handle.cancel();
  auto outcome = done.get_future().get();
  EXPECT_FALSE(outcome.has_value());
}

asio::awaitable<std::vector<int>> produce_and_consume(int count) {
  auto channel = runtime::make_channel<int>(2);
  std::promise<void> producer_done;
  asio::co_spawn(
      runtime::executor(),
      [](std::shared_ptr<runtime::Channel<int>> ch, int n) -> asio::awaitable<void> {
        for (int idx = 0; idx < n; ++idx) co_await ch->async_send(asio::error_code{}, idx, runtime::use_tuple);
        co_await ch->async_send(asio::error::eof, 0, runtime::use_tuple);
      }(channel, count),
      [](std::exception_ptr) {});
  std::vector<int> received;
  while (true) {
    auto [ec, value] = co_await channel->async_receive(runtime::use_tuple);
    if (ec) break;
    received.push_back(value);
  }
  co_return received;
}

TEST(Runtime, ChannelCarriesValuesInOrderUntilTheEndMarker) {
  auto outcome = wait_outcome(produce_and_consume(100));
  ASSERT_TRUE(outcome.has_value());
  ASSERT_EQ(outcome->size(), 100u);
  for (int idx = 0; idx < 100; ++idx) EXPECT_EQ((*outcome)[idx], idx);
}

asio::awaitable<std::string> blocking_names() {
  auto inside = co_await runtime::run_blocking([] { return thread_name(); });
  co_return inside + "," + thread_name();
}

asio::awaitable<int> blocking_throws() {
  co_return co_await runtime::run_blocking([]() -> int { throw std::runtime_error("engine failed"); });
}

TEST(Runtime, RunBlockingUsesTheBlockingPoolAndResumesOnAWorker) {
  EXPECT_EQ(wait_outcome(blocking_names()).value(), "travik-blocking,travik-worker");
  auto failed = wait_outcome(blocking_throws());
  ASSERT_FALSE(failed.has_value());
  try {
    std::rethrow_exception(failed.error());
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "engine failed");
  }
}

TEST(Runtime, BlockOnReturnsValueAndRethrows) {
  EXPECT_EQ(runtime::block_on(add_later(20, 22)), 42);
  EXPECT_THROW(runtime::block_on(blocking_throws()), std::runtime_error);
}

asio::awaitable<int> nested_block_on() {
  // Blocks this worker; a stand-in worker keeps the pool going.
  co_return runtime::block_on(add_later(1, 1));
}

TEST(Runtime, BlockOnFromEveryWorkerAtOnceDoesNotStall) {
  const int tasks = 2 * static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  std::vector<std::future<runtime::Outcome<int>>> futures;
  std::vector<std::shared_ptr<std::promise<runtime::Outcome<int>>>> promises;
  for (int idx = 0; idx < tasks; ++idx) {
    auto promise = std::make_shared<std::promise<runtime::Outcome<int>>>();
    futures.push_back(promise->get_future());
    runtime::spawn(nested_block_on(), [promise](runtime::Outcome<int> o) { promise->set_value(std::move(o)); });
  }
  for (auto& f : futures) EXPECT_EQ(f.get().value(), 2);
}

}  // namespace

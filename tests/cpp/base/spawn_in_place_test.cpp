#include "base/runtime/spawn_in_place.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace runtime = travik::runtime;
using namespace std::chrono_literals;

namespace {

struct Steps {
  std::thread::id before_wait;
  bool before_wait_on_worker = true;
  bool after_wait_on_worker = false;
  std::promise<std::thread::id> nested;  // where a task spawned by the first step took its first step
};

asio::awaitable<void> note_thread(std::promise<std::thread::id>* out) {
  out->set_value(std::this_thread::get_id());
  co_return;
}

asio::awaitable<int> step_then_wait(Steps* steps) {
  steps->before_wait = std::this_thread::get_id();
  steps->before_wait_on_worker = runtime::on_worker_thread();
  runtime::spawn(note_thread(&steps->nested), [](runtime::Outcome<void>) {});
  co_await runtime::sleep_for(1ms);
  steps->after_wait_on_worker = runtime::on_worker_thread();
  co_return 7;
}

asio::awaitable<int> no_wait() { co_return 3; }

asio::awaitable<bool> wait_long() { co_return co_await runtime::sleep_for(1h); }

TEST(SpawnInPlace, FirstStepRunsOnTheCallingThreadAndTheRestOnWorkers) {
  Steps steps;
  std::promise<int> value;
  runtime::spawn_in_place(step_then_wait(&steps), [&](runtime::Outcome<int> outcome) { value.set_value(*outcome); });
  // The first step has run by the time spawn_in_place returns, here, off the pool.
  EXPECT_EQ(steps.before_wait, std::this_thread::get_id());
  EXPECT_FALSE(steps.before_wait_on_worker);
  EXPECT_EQ(value.get_future().get(), 7);
  EXPECT_TRUE(steps.after_wait_on_worker);
  // Only the launch itself runs in place: a task spawned by the first step starts on the pool.
  EXPECT_NE(steps.nested.get_future().get(), std::this_thread::get_id());
}

TEST(SpawnInPlace, TaskThatNeverWaitsEndsBeforeTheCallReturns) {
  std::optional<int> value;
  std::thread::id done_on;
  runtime::spawn_in_place(no_wait(), [&](runtime::Outcome<int> outcome) {
    value = *outcome;
    done_on = std::this_thread::get_id();
  });
  EXPECT_EQ(value, 3);
  EXPECT_EQ(done_on, std::this_thread::get_id());
}

TEST(SpawnInPlace, CancelEndsTheWaitOfTasksStartedFromManyThreads) {
  constexpr int kTasks = 64;
  std::vector<std::promise<bool>> ended(kTasks);
  std::vector<runtime::TaskHandle> handles(kTasks);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < kTasks; i += 4) {
        handles[i] = runtime::spawn_in_place(
            wait_long(), [&ended, i](runtime::Outcome<bool> outcome) { ended[i].set_value(outcome.has_value()); });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (auto& handle : handles) handle.cancel();
  for (auto& end : ended) {
    auto future = end.get_future();
    ASSERT_EQ(future.wait_for(60s), std::future_status::ready);  // a guard against a hang, not a speed check
    future.get();
  }
}

}  // namespace

// Work a worker queued privately (asio keeps what a handler posts to its own one-thread io_context in the running
// thread's queue) must be handed over when the worker is kept or lent, and must not be stranded when a stand-in
// leaves. Lost work shows as a hang, so every wait here has a generous limit and a lost handler fails the test.
#include "base/runtime/kept_worker.h"
#include "base/runtime/runtime.h"

#include <gtest/gtest.h>

#include <asio/defer.hpp>
#include <asio/post.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace runtime = travik::runtime;
using namespace std::chrono_literals;

namespace {

// Far longer than any of these steps takes on a loaded machine; reached only when work was lost.
constexpr auto kLimit = std::chrono::seconds(30);

bool arrives(std::future<void>& future) { return future.wait_for(kLimit) == std::future_status::ready; }

// A worker kept by a marked call hands what it posted before the call to the stand-in; the stand-in runs a
// handler that goes on after the call has returned and the worker has gone back to wait for work, and defers to
// the shard. The stand-in then leaves: the deferred handler sits in the shard's queue, which asio counts on the
// deferring thread to come back for, so the worker must be woken to run it.
TEST(RuntimeHeldWork, WorkAStandInDefersAsItLeavesStillRuns) {
  struct State {
    std::promise<void> stand_in_running, call_returned, deferred_ran;
    std::promise<bool> stand_in_seen;
  };
  auto state = std::make_shared<State>();
  auto shard = runtime::shard_executor(0);
  asio::post(shard, [state, shard] {
    // Posted from inside the shard: it waits in this worker's own queue, which the kept call hands on.
    asio::post(shard, [state, shard] {
      state->stand_in_running.set_value();
      auto returned = state->call_returned.get_future();
      if (returned.wait_for(kLimit) != std::future_status::ready) return;
      // Lets the worker reach its wait for work, so that only a wake-up brings it back. The test cannot pass
      // wrongly if this is too short: the worker then finds the handler on its own.
      std::this_thread::sleep_for(5ms);
      asio::defer(shard, [state] { state->deferred_ran.set_value(); });
    });
    {
      runtime::KeptWorker kept;
      auto running = state->stand_in_running.get_future();
      state->stand_in_seen.set_value(running.wait_for(kLimit) == std::future_status::ready);
    }
    state->call_returned.set_value();
  });
  ASSERT_TRUE(state->stand_in_seen.get_future().get()) << "the stand-in never ran what the worker posted";
  auto ran = state->deferred_ran.get_future();
  EXPECT_TRUE(arrives(ran)) << "the handler the stand-in deferred as it left was stranded";
}

// What a worker posted before a short marked call (ended before any stand-in took it) comes back to the worker
// ahead of what it posted during the call, and both ahead of what it posts after it.
TEST(RuntimeHeldWork, AShortMarkedCallGivesBackWhatTheWorkerPostedInOrder) {
  struct State {
    std::mutex mutex;
    std::vector<std::string> order;
    std::promise<void> all_ran;
    void ran(const char* name) {
      std::lock_guard lock(mutex);
      order.emplace_back(name);
      if (order.size() == 3) all_ran.set_value();
    }
  };
  auto state = std::make_shared<State>();
  auto shard = runtime::shard_executor(1);
  asio::post(shard, [state, shard] {
    asio::post(shard, [state] { state->ran("before"); });
    {
      runtime::KeptWorker kept;
      asio::post(shard, [state] { state->ran("during"); });
    }
    asio::post(shard, [state] { state->ran("after"); });
  });
  auto all_ran = state->all_ran.get_future();
  ASSERT_TRUE(arrives(all_ran)) << "a handler the worker posted around the call was lost";
  std::lock_guard lock(state->mutex);
  EXPECT_EQ(state->order, (std::vector<std::string>{"before", "during", "after"}));
}

}  // namespace

#include "base/runtime/runtime.h"
#include "base/diag/diagnostics.h"
#include "base/runtime/channel.h"
#include "base/runtime/join_all.h"
#include "base/runtime/kept_worker.h"
#include "base/runtime/oneshot.h"
#include "base/runtime/ordered_blocking.h"
#include "base/runtime/spawn_in_place.h"
#include "base/runtime/task_group.h"
#include "base/runtime/turn_queue.h"
#include "base/runtime/usable_cores.h"
#include "support/run_task.h"
#include "support/span_collector.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <set>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace runtime = travik::runtime;
using namespace std::chrono_literals;

namespace {

int count_spin(int idx) { return (32 - idx) * 2000; }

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
  runtime::spawn(add_later(2, 3),
                 [&](runtime::Outcome<int> outcome) { promise.set_value({outcome.value(), thread_name()}); });
  auto [value, name] = promise.get_future().get();
  EXPECT_EQ(value, 5);
  EXPECT_EQ(name, "travik-worker");
}

// Where a task spawned by a task on a worker took its first step and ended, as the spawning task saw it once spawn
// had returned: 0 not yet, 1 on the spawning thread, 2 elsewhere.
struct SpawnedSteps {
  std::thread::id spawner = std::this_thread::get_id();
  std::atomic<int> first_step{0};
  std::atomic<int> ended{0};
  void note(std::atomic<int>& at) { at = std::this_thread::get_id() == spawner ? 1 : 2; }
};

asio::awaitable<int> note_and_return(std::shared_ptr<SpawnedSteps> steps) {
  steps->note(steps->first_step);
  co_return 4;
}

asio::awaitable<void> note_and_throw(std::shared_ptr<SpawnedSteps> steps) {
  steps->note(steps->first_step);
  throw std::runtime_error("no");
  co_return;
}

struct NeverWaitsCase {
  const char* name;
  void (*spawn)(const std::shared_ptr<SpawnedSteps>& steps);
};

// A task that never waits, spawned by a task on a worker onto that worker's shard (the placement of a lone task),
// runs there at once and has ended, its `done` run on that thread, by the time spawn returns: whatever the asio
// release, whose own co_spawn may post the end of such a task. Left live meanwhile, it made the tasks spawned next go
// to other shards, where they ran beside one another instead of in turn.
TEST(Runtime, ATaskThatNeverWaitsSpawnedOnAWorkerEndsBeforeSpawnReturns) {
  const NeverWaitsCase cases[] = {
      {"value",
       [](const std::shared_ptr<SpawnedSteps>& steps) {
         runtime::spawn(note_and_return(steps), [steps](runtime::Outcome<int> outcome) {
           if (outcome && *outcome == 4) steps->note(steps->ended);
         });
       }},
      {"exception",
       [](const std::shared_ptr<SpawnedSteps>& steps) {
         runtime::spawn(note_and_throw(steps), [steps](runtime::Outcome<void> outcome) {
           if (!outcome) steps->note(steps->ended);
         });
       }},
      {"group member",
       [](const std::shared_ptr<SpawnedSteps>& steps) {
         runtime::TaskGroup group;
         group.spawn(note_and_return(steps), [steps](runtime::Outcome<int> outcome) {
           if (outcome && *outcome == 4) steps->note(steps->ended);
         });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = wait_outcome([](const NeverWaitsCase* c) -> asio::awaitable<std::pair<int, int>> {
      auto steps = std::make_shared<SpawnedSteps>();
      c->spawn(steps);
      co_return std::pair(steps->first_step.load(), steps->ended.load());
    }(&c));
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->first, 1);
    EXPECT_EQ(seen->second, 1);
  }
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

TEST(Runtime, SpawnsFromOutsideThePoolRunWhateverTheWorkersAreDoing) {
  // Lone spawns from outside the pool, each waited for, with gaps that land them while a worker polls for work,
  // while it gives up polling, and while every worker is parked: each must run, once.
  constexpr int kTasks = 3000;
  std::atomic<int> runs = 0;
  for (int idx = 0; idx < kTasks; ++idx) {
    std::promise<void> done;
    auto future = done.get_future();
    runtime::spawn(
        [](std::atomic<int>* counter) -> asio::awaitable<void> {
          counter->fetch_add(1);
          co_return;
        }(&runs),
        [&done](runtime::Outcome<void>) { done.set_value(); });
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "task " << idx;
    const auto gap = std::chrono::microseconds(idx % 97);  // 0 to 96 µs, around the workers' polling time
    for (auto until = std::chrono::steady_clock::now() + gap; std::chrono::steady_clock::now() < until;) {
    }
    if (idx % 500 == 499) std::this_thread::sleep_for(2ms);  // every worker parked
  }
  EXPECT_EQ(runs.load(), kTasks);
}

// A worker kept by a call that is not the runtime's (a Python callable that waits) holds up everything placed on
// its shard, unless the call is marked as one that may keep it: the shard is then lent to a stand-in once the call
// has kept the worker a while, which runs the work that comes to the shard until the call returns, and the work
// the worker itself posted there just before the call (which asio keeps in that thread's own queue).
TEST(Runtime, AWorkerKeptByAMarkedCallHoldsUpNothingElse) {
  struct Case {
    const char* name;
    bool marked;
    bool posted_before;  // by the worker, before the call; else by another thread during it
  };
  const Case cases[] = {
      {"not marked", false, false},
      {"marked, work from elsewhere", true, false},
      {"marked, work the worker posted", true, true},
  };
  // Unmarked first: a stand-in lent earlier (here or by an earlier test's block_on) runs on for up to 20 ms after
  // it is told to stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (const Case& c : cases) {
    auto other_ran = std::make_shared<std::promise<void>>();
    auto other = [other_ran] { other_ran->set_value(); };
    std::promise<void> waiting;
    std::promise<bool> seen_while_waiting;
    asio::post(runtime::shard_executor(0), [&, other] {
      if (c.posted_before) asio::post(runtime::shard_executor(0), other);
      std::optional<runtime::KeptWorker> kept;
      if (c.marked) kept.emplace();
      waiting.set_value();
      const auto waited = c.marked ? std::chrono::seconds(10) : std::chrono::milliseconds(100);
      seen_while_waiting.set_value(other_ran->get_future().wait_for(waited) == std::future_status::ready);
    });
    waiting.get_future().wait();
    if (!c.posted_before) asio::post(runtime::shard_executor(0), other);
    EXPECT_EQ(seen_while_waiting.get_future().get(), c.marked) << c.name;
  }
}

TEST(Runtime, SpawnsFromOutsideThePoolRunWhileAMarkedCallKeepsTheWorkerThatTookThem) {
  // Pairs spawned from outside the pool back to back, the first waiting in a marked call until the second has run.
  // The first often lands on the worker that polls for work, and the second's launch is then handed to that same
  // worker: it must not wait there until the call returns.
  constexpr int kRounds = 60;
  for (int round = 0; round < kRounds; ++round) {
    auto second_ran = std::make_shared<std::promise<void>>();
    std::promise<bool> saw_second;
    runtime::spawn(
        [](std::shared_future<void> second, std::promise<bool>* saw) -> asio::awaitable<void> {
          runtime::KeptWorker kept;
          saw->set_value(second.wait_for(std::chrono::seconds(2)) == std::future_status::ready);
          co_return;
        }(second_ran->get_future().share(), &saw_second),
        [](runtime::Outcome<void>) {});
    runtime::spawn(
        [](std::shared_ptr<std::promise<void>> ran) -> asio::awaitable<void> {
          ran->set_value();
          co_return;
        }(second_ran),
        [](runtime::Outcome<void>) {});
    ASSERT_TRUE(saw_second.get_future().get()) << "round " << round;
  }
}

TEST(Runtime, BurstsSpawnedFromOutsideThePoolAllRun) {
  // Bursts land on a worker that polls for work, which launches them on several shards at once: every task runs.
  constexpr int kRounds = 20;
  constexpr int kBurst = 2000;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> ended = 0;
    std::promise<void> all_ended;
    for (int idx = 0; idx < kBurst; ++idx)
      runtime::spawn([]() -> asio::awaitable<void> { co_return; }(),
                     [&](runtime::Outcome<void>) {
                       if (ended.fetch_add(1) + 1 == kBurst) all_ended.set_value();
                     });
    ASSERT_EQ(all_ended.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "round " << round << ": " << ended.load() << " of " << kBurst << " ended";
  }
}

// Where each step of a task ran: before and after a timer, and after a hand-off to the blocking pool.
asio::awaitable<std::vector<std::thread::id>> steps_where() {
  std::vector<std::thread::id> where{std::this_thread::get_id()};
  co_await runtime::sleep_for(1ms);
  where.push_back(std::this_thread::get_id());
  co_await runtime::run_blocking([] { return 1; });
  where.push_back(std::this_thread::get_id());
  co_return where;
}

asio::awaitable<std::vector<std::vector<std::thread::id>>> burst_of_steps(int count) {
  runtime::TaskGroup group;
  std::vector<std::vector<std::thread::id>> seen(static_cast<std::size_t>(count));
  for (int idx = 0; idx < count; ++idx)
    group.spawn(steps_where(), [&seen, idx](runtime::Outcome<std::vector<std::thread::id>> o) {
      if (o) seen[static_cast<std::size_t>(idx)] = std::move(*o);
    });
  co_await group.wait();
  co_return seen;
}

// The live threads of this process named `name`.
std::size_t threads_named(std::string_view name) {
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

// A stand-in lent by an earlier test runs its shard's handlers for up to 20 ms after its loan ends, on a thread of
// its own: a test that checks where steps run first waits until only the pool's own workers are left.
void wait_until_no_stand_in_runs() {
  while (threads_named("travik-worker") > runtime::shard_count()) std::this_thread::sleep_for(1ms);
}

TEST(Runtime, ATaskKeepsToOneWorkerAndABurstSpreadsOverSeveral) {
  // Every step of a task runs on the thread it started on (its shard's), whatever it waited for; tasks spawned
  // together from one worker still run on several.
  wait_until_no_stand_in_runs();
  const auto seen = runtime::block_on(burst_of_steps(64));
  std::set<std::thread::id> first_threads;
  for (const auto& where : seen) {
    ASSERT_EQ(where.size(), 3u);
    EXPECT_EQ(where[1], where[0]);
    EXPECT_EQ(where[2], where[0]);
    first_threads.insert(where[0]);
  }
  EXPECT_GE(runtime::shard_count(), 2u);
  EXPECT_GE(first_threads.size(), 2u);
}

// A thread of its own with its own queue, standing in for a binding layer's thread.
struct HomeThread {
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(context);
  std::thread::id id;
  std::thread thread{[this] {
    id = std::this_thread::get_id();
    context.run();
  }};
  ~HomeThread() {
    guard.reset();
    context.stop();
    thread.join();
  }
};

asio::awaitable<std::vector<bool>> steps_at_home(std::thread::id home) {
  std::vector<bool> at_home{std::this_thread::get_id() == home};
  co_await runtime::sleep_for(1ms);  // a timer completes back home
  at_home.push_back(std::this_thread::get_id() == home);
  co_await runtime::run_blocking([] { return 1; });
  at_home.push_back(std::this_thread::get_id() == home);
  co_return at_home;
}

TEST(Runtime, SpawnOnKeepsEveryStepOfTheTaskOnItsExecutorAndCancels) {
  HomeThread home;
  while (home.id == std::thread::id()) std::this_thread::yield();
  std::promise<runtime::Outcome<std::vector<bool>>> done;
  runtime::spawn_on(runtime::Executor(home.context.get_executor()), steps_at_home(home.id),
                    [&](runtime::Outcome<std::vector<bool>> o) { done.set_value(std::move(o)); });
  auto outcome = done.get_future().get();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, (std::vector<bool>{true, true, true}));

  std::promise<void> started;
  std::promise<runtime::Outcome<bool>> cancelled;
  auto handle = runtime::spawn_on(runtime::Executor(home.context.get_executor()), sleep_long(&started),
                                  [&](runtime::Outcome<bool> o) { cancelled.set_value(std::move(o)); });
  started.get_future().get();
  handle.cancel();
  auto ended = cancelled.get_future().get();
  ASSERT_TRUE(ended.has_value());
  EXPECT_FALSE(*ended);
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

// Sections asked for in turn run in that order, one at a time, even when each is asked for by its own
// child of a join and the first ones are the slowest.
asio::awaitable<std::vector<int>> ordered_sections(int count) {
  runtime::OrderedBlocking sections;
  auto order = std::make_shared<std::vector<int>>();
  auto running = std::make_shared<std::atomic<int>>(0);
  std::vector<asio::awaitable<int>> children;
  for (int idx = 0; idx < count; ++idx) {
    children.push_back([](runtime::OrderedBlocking& sections, std::shared_ptr<std::vector<int>> order,
                          std::shared_ptr<std::atomic<int>> running, int idx) -> asio::awaitable<int> {
      co_return co_await sections.run([&] {
        const int alongside = running->fetch_add(1);
        // The early sections spin longer, so a pool that ran them side by side would finish them late.
        // The empty asm keeps the compiler from dropping the loop.
        for (int spin = 0; spin < count_spin(idx); ++spin) asm volatile("" ::: "memory");
        order->push_back(idx);
        running->fetch_sub(1);
        return alongside;
      });
    }(sections, order, running, idx));
  }
  auto alongside = co_await runtime::join_all(std::move(children));
  for (int value : alongside) EXPECT_EQ(value, 0);
  co_return *order;
}

TEST(Runtime, OrderedBlockingRunsSectionsInTheOrderAsked) {
  for (int round = 0; round < 20; ++round) {
    auto order = wait_outcome(ordered_sections(32)).value();
    std::vector<int> expected(32);
    for (int idx = 0; idx < 32; ++idx) expected[idx] = idx;
    ASSERT_EQ(order, expected) << "round " << round;
  }
}

TEST(Runtime, BlockOnReturnsValueAndRethrows) {
  EXPECT_EQ(runtime::block_on(add_later(20, 22)), 42);
  EXPECT_THROW(runtime::block_on(blocking_throws()), std::runtime_error);
}

// Foreign code that keeps its worker (a Python callable) and blocks there: a stand-in worker keeps the pool going.
asio::awaitable<int> nested_block_on() {
  runtime::KeptWorker kept;
  co_return runtime::block_on(add_later(1, 1));
}

asio::awaitable<int> yields_then_answers() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return 5;
}

asio::awaitable<int> blocks_on_a_task_that_yields() {
  runtime::KeptWorker kept;
  co_return runtime::block_on(yields_then_answers());
}

// The task a worker blocks on starts on that worker and posts its next step to the worker's shard before the
// worker blocks: asio keeps that post in the worker's own queue, and the stand-in must still find it.
TEST(Runtime, BlockOnATaskThatYieldsFromAWorkerEnds) {
  auto promise = std::make_shared<std::promise<runtime::Outcome<int>>>();
  auto ended = promise->get_future();
  runtime::spawn(blocks_on_a_task_that_yields(),
                 [promise](runtime::Outcome<int> o) { promise->set_value(std::move(o)); });
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(ended.get().value(), 5);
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

// A native task that blocks its worker holds up its shard: the test builds stop at the call, whether the task is
// the pool's own or one taking its first step in place. Foreign code inside a KeptWorker may block (above).
TEST(RuntimeDeathTest, BlockOnInATaskOnAWorkerAborts) {
  if (!runtime::detail::block_on_is_checked()) GTEST_SKIP() << "a build without the runtime's checks";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    bool from_worker;  // spawned by a task on a worker, where it starts at once; else from this thread
  };
  const Case cases[] = {{"spawned from outside the pool", false}, {"spawned from a worker", true}};
  for (const Case& c : cases) {
    EXPECT_DEATH(
        {
          auto blocks = []() -> asio::awaitable<int> { co_return runtime::block_on(add_later(1, 1)); };
          std::promise<void> never;
          if (c.from_worker) {
            runtime::spawn(
                [blocks]() -> asio::awaitable<void> {
                  runtime::spawn(blocks(), [](runtime::Outcome<int>) {});
                  co_return;
                }(),
                [](runtime::Outcome<void>) {});
          } else {
            runtime::spawn(blocks(), [](runtime::Outcome<int>) {});
          }
          never.get_future().wait();
        },
        "runtime::block_on called by a task on a worker thread")
        << c.name;
  }
}

// --- TaskGroup ---

using Gate = std::shared_ptr<runtime::Channel<int>>;

Gate make_gate() { return runtime::make_channel<int>(1); }

// Ends when the gate is closed.
asio::awaitable<void> pass_gate(Gate gate) { co_await gate->async_receive(runtime::use_tuple); }

// Waits for the group from a task of the test's own io_context. `open` runs once the waiter is suspended
// in wait(), so tasks that need it cannot have ended before the wait began.
template <class Open>
asio::awaitable<bool> open_then_wait(runtime::TaskGroup& group, Open open) {
  asio::post(co_await asio::this_coro::executor, std::move(open));
  co_await group.wait();
  co_return true;
}

asio::awaitable<bool> wait_for_group(runtime::TaskGroup& group) {
  co_await group.wait();
  co_return true;
}

// A task cancelled before its first step ends with an exception, one cancelled in its sleep with false.
bool ended_early(const runtime::Outcome<bool>& outcome) { return !outcome.has_value() || !*outcome; }

constexpr int kGroupTasks = 50;

TEST(TaskGroup, WaitReturnsAtOnceWhenNoTaskRuns) {
  runtime::TaskGroup group;
  EXPECT_TRUE(travik::testing::run(wait_for_group(group)));  // never had a task

  std::vector<std::promise<int>> sums(kGroupTasks);
  for (int idx = 0; idx < kGroupTasks; ++idx) {
    group.spawn(add_later(idx, 1), [&sum = sums[idx]](runtime::Outcome<int> o) { sum.set_value(o.value()); });
  }
  for (int idx = 0; idx < kGroupTasks; ++idx) EXPECT_EQ(sums[idx].get_future().get(), idx + 1);
  EXPECT_TRUE(travik::testing::run(wait_for_group(group)));  // every task ended before the wait
}

TEST(TaskGroup, WaitLastsUntilTheLastTaskEnds) {
  runtime::TaskGroup group;
  auto gate = make_gate();
  std::atomic<int> ended = 0;
  for (int idx = 0; idx < kGroupTasks; ++idx) group.spawn(pass_gate(gate), [&](runtime::Outcome<void>) { ++ended; });
  travik::testing::run(open_then_wait(group, [gate] { gate->close(); }));
  EXPECT_EQ(ended.load(), kGroupTasks);
}

asio::awaitable<void> spawn_chain(runtime::TaskGroup& group, int depth, Gate gate, std::atomic<int>& ended) {
  if (depth == 0) {
    co_await pass_gate(gate);
    co_return;
  }
  group.spawn(spawn_chain(group, depth - 1, gate, ended), [&ended](runtime::Outcome<void>) { ++ended; });
}

TEST(TaskGroup, TasksSpawnedByTasksOfTheGroupKeepTheWaitOpen) {
  constexpr int kDepth = 20;
  runtime::TaskGroup group;
  auto gate = make_gate();
  std::atomic<int> ended = 0;
  group.spawn(spawn_chain(group, kDepth, gate, ended), [&](runtime::Outcome<void>) { ++ended; });
  travik::testing::run(open_then_wait(group, [gate] { gate->close(); }));
  EXPECT_EQ(ended.load(), kDepth + 1);
}

TEST(TaskGroup, CancelEndsEveryTaskAndWakesTheWaiter) {
  runtime::TaskGroup group;
  std::atomic<int> ended_early_count = 0;
  auto count_early = [&](runtime::Outcome<bool> o) { ended_early_count += ended_early(o); };
  for (int idx = 0; idx < kGroupTasks; ++idx) group.spawn(runtime::sleep_for(std::chrono::hours(1)), count_early);
  travik::testing::run(open_then_wait(group, [&] {
    group.cancel();
    group.cancel();
  }));
  EXPECT_EQ(ended_early_count.load(), kGroupTasks);

  // The group stays cancelled: a later task ends at its first wait.
  group.cancel();
  group.spawn(runtime::sleep_for(std::chrono::hours(1)), count_early);
  travik::testing::run(wait_for_group(group));
  EXPECT_EQ(ended_early_count.load(), kGroupTasks + 1);
}

TEST(TaskGroup, CancellingTheWaiterCancelsTheGroupAndWaitsForItsTasks) {
  runtime::TaskGroup group;
  std::atomic<int> ended_early_count = 0;
  for (int idx = 0; idx < kGroupTasks; ++idx) {
    group.spawn(runtime::sleep_for(std::chrono::hours(1)),
                [&](runtime::Outcome<bool> o) { ended_early_count += ended_early(o); });
  }
  asio::io_context io;
  asio::cancellation_signal cancel_waiter;
  std::optional<int> ended_when_waiter_returned;
  asio::co_spawn(io, wait_for_group(group),
                 asio::bind_cancellation_slot(cancel_waiter.slot(), [&](std::exception_ptr, bool) {
                   ended_when_waiter_returned = ended_early_count.load();
                 }));
  asio::post(io, [&] { cancel_waiter.emit(asio::cancellation_type::terminal); });  // once the waiter waits
  io.run();
  ASSERT_TRUE(ended_when_waiter_returned.has_value());
  EXPECT_EQ(*ended_when_waiter_returned, kGroupTasks);
}

TEST(TaskGroup, DroppingTheGroupCancelsItsTasksAndStillReportsThem) {
  std::vector<std::promise<bool>> ended(kGroupTasks);
  {
    runtime::TaskGroup group;
    for (auto& promise : ended) {
      group.spawn(runtime::sleep_for(std::chrono::hours(1)),
                  [&promise](runtime::Outcome<bool> o) { promise.set_value(ended_early(o)); });
    }
  }
  for (int idx = 0; idx < kGroupTasks; ++idx) {
    auto future = ended[idx].get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "task " << idx;
    EXPECT_TRUE(future.get()) << "task " << idx << " slept to the end";
  }
}

TEST(UsableCores, QuotaLimitsTheAffinity) {
  struct Case {
    unsigned allowed;
    std::string_view cpu_max;
    unsigned cores;
  };
  const Case cases[] = {
      {8, "max 100000\n", 8},     // no quota
      {8, "200000 100000\n", 2},  // two CPUs
      {8, "150000 100000\n", 2},  // a share of a CPU counts as one
      {8, "50000 100000", 1},     // less than one CPU still runs one
      {2, "800000 100000\n", 2},  // a quota above the affinity leaves the affinity
      {8, "", 8},                 // no cgroup file
      {8, "garbage", 8},          // unreadable texts leave the affinity
      {8, "100000 0\n", 8},
      {8, "0 100000\n", 8},
      {8, "-5 100000\n", 8},
  };
  for (const Case& c : cases) EXPECT_EQ(runtime::cores_within_quota(c.allowed, c.cpu_max), c.cores) << c.cpu_max;
}

// A process pinned to one processor of a larger machine counts one, and its pool still starts (two workers at
// least, so a blocking call has one to lend).
TEST(UsableCoresDeathTest, AProcessPinnedToOneProcessorCountsOne) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "needs a machine of two processors or more";
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a child that starts afresh, not a fork of this process
  EXPECT_EXIT(
      {
        cpu_set_t set;
        CPU_ZERO(&set);
        sched_getaffinity(0, sizeof(set), &set);
        int first = 0;
        while (!CPU_ISSET(first, &set)) ++first;
        CPU_ZERO(&set);
        CPU_SET(first, &set);
        if (sched_setaffinity(0, sizeof(set), &set) != 0) std::exit(2);
        const unsigned cores = runtime::usable_cores();
        const int answer = runtime::block_on([]() -> asio::awaitable<int> { co_return 7; }());
        std::exit(cores == 1 && answer == 7 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

using runtime::TurnQueue;

constexpr auto kTurnBound = std::chrono::seconds(30);

// The order in which tasks got their turns.
struct TurnsServed {
  std::mutex mutex;
  std::vector<int> order;
  void add(int who) {
    std::lock_guard lock(mutex);
    order.push_back(who);
  }
  std::vector<int> get() {
    std::lock_guard lock(mutex);
    return order;
  }
};

asio::awaitable<void> turn_waiter(TurnQueue::Ticket ticket, int who, TurnsServed* served) {
  auto turn = co_await TurnQueue::wait(std::move(ticket));
  served->add(who);
}

// Spawns a wait for the ticket; the future is ready when the task ended, with the exception that ended it.
std::future<std::exception_ptr> spawn_turn_waiter(TurnQueue::Ticket ticket, int who, TurnsServed& served,
                                                  runtime::TaskHandle* handle = nullptr) {
  auto promise = std::make_shared<std::promise<std::exception_ptr>>();
  auto future = promise->get_future();
  auto spawned = runtime::spawn(
      turn_waiter(std::move(ticket), who, &served),
      [promise](runtime::Outcome<void> outcome) { promise->set_value(outcome ? nullptr : outcome.error()); });
  if (handle) *handle = spawned;
  return future;
}

bool turn_wait_aborted(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::system_error& failure) {
    return failure.code() == asio::error::operation_aborted;
  }
  return false;
}

// Turns go in ticket order whatever order the waits start in; a ticket that leaves (dropped unused, or its
// wait cancelled) lets the next one's turn come.
struct TurnQueueCase {
  const char* name;
  std::vector<int> wait_order;  // tickets 0..n-1 taken in order; their waits started in this order
  int dropped;                  // a ticket dropped unused (-1: none), after every other wait started
  int cancelled;                // a ticket whose waiting task is cancelled (-1: none), before ticket 0 waits
  std::vector<int> served;
};

class TurnQueueOrder : public ::testing::TestWithParam<TurnQueueCase> {};

TEST_P(TurnQueueOrder, ServesTicketsInTheOrderTaken) {
  const TurnQueueCase& c = GetParam();
  const int count = static_cast<int>(c.served.size()) + (c.dropped >= 0) + (c.cancelled >= 0);
  TurnQueue queue;
  std::vector<TurnQueue::Ticket> tickets;
  for (int idx = 0; idx < count; ++idx) tickets.push_back(queue.take());
  TurnsServed served;
  std::vector<std::future<std::exception_ptr>> ended(count);
  std::vector<runtime::TaskHandle> handles(count);
  // Ticket 0 goes last (or is the dropped one), so every other wait queues behind it.
  for (int who : c.wait_order) {
    if (who == 0 || who == c.dropped) continue;
    ended[who] = spawn_turn_waiter(std::move(tickets[who]), who, served, &handles[who]);
  }
  if (c.cancelled >= 0) {
    handles[c.cancelled].cancel();
    ASSERT_EQ(ended[c.cancelled].wait_for(kTurnBound), std::future_status::ready);
    EXPECT_TRUE(turn_wait_aborted(ended[c.cancelled].get()));
  }
  if (c.dropped >= 0) tickets[c.dropped] = TurnQueue::Ticket();
  if (c.dropped != 0) ended[0] = spawn_turn_waiter(std::move(tickets[0]), 0, served);
  for (int who = 0; who < count; ++who) {
    if (who == c.dropped || who == c.cancelled) continue;
    ASSERT_EQ(ended[who].wait_for(kTurnBound), std::future_status::ready) << c.name << ": ticket " << who << " hangs";
    EXPECT_EQ(ended[who].get(), nullptr);
  }
  EXPECT_EQ(served.get(), c.served) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, TurnQueueOrder,
                         ::testing::Values(TurnQueueCase{"reversed", {5, 4, 3, 2, 1, 0}, -1, -1, {0, 1, 2, 3, 4, 5}},
                                           TurnQueueCase{"shuffled", {3, 1, 5, 0, 2, 4}, -1, -1, {0, 1, 2, 3, 4, 5}},
                                           TurnQueueCase{"a waiting ticket cancelled", {3, 2, 1, 0}, -1, 2, {0, 1, 3}},
                                           TurnQueueCase{"a later ticket dropped", {3, 1, 0}, 2, -1, {0, 1, 3}},
                                           TurnQueueCase{"the first ticket dropped", {3, 2, 1}, 0, -1, {1, 2, 3}}),
                         [](const ::testing::TestParamInfo<TurnQueueCase>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name)
                             if (ch == ' ') ch = '_';
                           return name;
                         });

TEST(TurnQueue, AHeldTurnHoldsTheNextTicketUntilDropped) {
  TurnQueue queue;
  auto first = queue.take();
  auto second = queue.take();
  TurnQueue::Turn turn = runtime::block_on(TurnQueue::wait(std::move(first)));
  ASSERT_TRUE(turn.held());
  TurnsServed served;
  auto ended = spawn_turn_waiter(std::move(second), 1, served);
  EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  turn = TurnQueue::Turn();
  ASSERT_EQ(ended.wait_for(kTurnBound), std::future_status::ready);
  EXPECT_EQ(served.get(), std::vector<int>{1});
  // With nothing before it, a new ticket's turn comes at once.
  EXPECT_TRUE(runtime::block_on(TurnQueue::wait(queue.take())).held());
}

// A runtime task's span context follows the task, not the thread: the spans it opens stay current for it across
// its waits, wherever it resumes, and never show in another task run on the same thread meanwhile.
namespace task_spans {

namespace diag = travik::diag;
using diag::Level;

std::map<std::string, std::string> parents(travik::testing::SpanCollector& collector, std::size_t count) {
  std::map<std::string, std::string> out;
  for (const auto& span : collector.take(count)) out[span.name] = span.parent;
  return out;
}

// Opens `first`, says it waits, waits for the gate, then opens `second`.
asio::awaitable<void> open_wait_open(std::string first, std::string second, runtime::OneShotReceiver<int> gate,
                                     std::promise<void>* waiting) {
  diag::Span span(Level::info, "t", first);
  waiting->set_value();
  co_await gate.recv();
  diag::Span later(Level::info, "t", second);
}

void ended(std::promise<void>* done, runtime::Outcome<void> outcome) {
  EXPECT_TRUE(outcome.has_value());
  done->set_value();
}

struct SpawnForm {
  const char* name;
  std::function<void(asio::awaitable<void>, std::promise<void>*)> spawn;
  const char* outer_parent;  // what the task's first span hangs under, spawned inside "caller"
};

// Spawned inside a span from a thread outside the pool, a task starts under it (spawn_under: under the span it is
// given), and the span its first step opens is still current after the wait, on the worker that resumes it; the
// spawning thread is left with its own span alone.
TEST(RuntimeTaskSpans, TaskKeepsItsSpansAcrossItsWaitWhereverItResumes) {
  const std::vector<SpawnForm> forms = {
      {"spawn", [](auto task, auto* done) { runtime::spawn(std::move(task), [done](auto o) { ended(done, o); }); },
       "caller"},
      {"spawn_in_place",
       [](auto task, auto* done) { runtime::spawn_in_place(std::move(task), [done](auto o) { ended(done, o); }); },
       "caller"},
      {"spawn_on",
       [](auto task, auto* done) {
         runtime::Executor serial(asio::make_strand(runtime::shard_executor(0)));
         runtime::spawn_on(serial, std::move(task), [done](auto o) { ended(done, o); });
       },
       "caller"},
      {"spawn_under none",
       [](auto task, auto* done) {
         runtime::spawn_under(nullptr, std::move(task), [done](auto o) { ended(done, o); });
       },
       ""},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    travik::testing::SpanCollector collector;
    auto [gate, opened] = runtime::make_oneshot<int>();
    std::promise<void> waiting, done;
    {
      diag::Span caller(Level::info, "t", "caller");
      form.spawn(open_wait_open("outer", "inner", std::move(opened), &waiting), &done);
      waiting.get_future().wait();
      EXPECT_EQ(diag::current_span(), caller.record_ptr());
    }
    gate.send(1);
    done.get_future().wait();
    EXPECT_EQ(parents(collector, 3),
              (std::map<std::string, std::string>{{"caller", ""}, {"outer", form.outer_parent}, {"inner", "outer"}}));
  }
}

// Two tasks on one serial executor, each waiting with a span open while the other runs: neither's spans hang
// under the other's.
TEST(RuntimeTaskSpans, InterleavedTasksOnOneExecutorNeverSeeEachOthersSpans) {
  travik::testing::SpanCollector collector;
  runtime::Executor serial(asio::make_strand(runtime::shard_executor(0)));
  auto [gate_a, opened_a] = runtime::make_oneshot<int>();
  auto [gate_b, opened_b] = runtime::make_oneshot<int>();
  std::promise<void> waiting_a, waiting_b, done_a, done_b;
  runtime::spawn_on(serial, open_wait_open("a", "a_after", std::move(opened_a), &waiting_a),
                    [&](auto o) { ended(&done_a, o); });
  waiting_a.get_future().wait();
  runtime::spawn_on(serial, open_wait_open("b", "b_after", std::move(opened_b), &waiting_b),
                    [&](auto o) { ended(&done_b, o); });
  waiting_b.get_future().wait();
  gate_a.send(1);
  done_a.get_future().wait();
  gate_b.send(1);
  done_b.get_future().wait();
  EXPECT_EQ(parents(collector, 4),
            (std::map<std::string, std::string>{{"a", ""}, {"a_after", "a"}, {"b", ""}, {"b_after", "b"}}));
}

asio::awaitable<int> child(std::string name, runtime::OneShotReceiver<int> gate, std::promise<void>* waiting) {
  co_await open_wait_open(name, name + "_after", std::move(gate), waiting);
  co_return 0;
}

asio::awaitable<void> joined(std::vector<runtime::OneShotReceiver<int>> gates,
                             std::vector<std::promise<void>>* waiting) {
  diag::Span task(Level::info, "t", "task");
  std::vector<asio::awaitable<int>> children;
  children.push_back(child("c1", std::move(gates[0]), &(*waiting)[0]));
  children.push_back(child("c2", std::move(gates[1]), &(*waiting)[1]));
  co_await runtime::join_all(std::move(children));
  diag::Span after(Level::info, "t", "task_after");
}

// join_all's children interleave inside one task: each opens its spans under the task's, never under a sibling's,
// and the task's own span context is as it left it once they are done.
TEST(RuntimeTaskSpans, JoinedChildrenEachKeepTheirOwnSpans) {
  travik::testing::SpanCollector collector;
  auto [gate1, opened1] = runtime::make_oneshot<int>();
  auto [gate2, opened2] = runtime::make_oneshot<int>();
  std::vector<runtime::OneShotReceiver<int>> gates;
  gates.push_back(std::move(opened1));
  gates.push_back(std::move(opened2));
  std::vector<std::promise<void>> waiting(2);
  std::promise<void> done;
  runtime::spawn(joined(std::move(gates), &waiting), [&](auto o) { ended(&done, o); });
  waiting[0].get_future().wait();
  waiting[1].get_future().wait();
  gate2.send(1);
  gate1.send(1);
  done.get_future().wait();
  EXPECT_EQ(parents(collector, 6), (std::map<std::string, std::string>{{"task", ""},
                                                                       {"c1", "task"},
                                                                       {"c1_after", "c1"},
                                                                       {"c2", "task"},
                                                                       {"c2_after", "c2"},
                                                                       {"task_after", "task"}}));
}

}  // namespace task_spans

}  // namespace

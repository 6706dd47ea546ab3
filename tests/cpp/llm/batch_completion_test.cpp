// The batch driver: bounded concurrency, outcomes at their input positions, per-request errors, summed
// usage and cost, and dropping a batch part-way.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/runtime/async_semaphore.h"
#include "base/runtime/runtime.h"
#include "llm/batch/batch.h"
#include "llm/stream_chunk.h"
#include "support/run_task.h"

namespace travik::llm::batch {
namespace {

// Answers each request from its one message: "fail" fails, "wait:N" gives way N times first, "hang"
// waits until cancelled. The answer's content echoes the message; usage and cost are one token and one
// cent per request. Records starts, ends and the most calls in flight.
class EchoModel final : public CompletionModel {
 public:
  std::string model_id() const override { return "echo"; }

  asio::awaitable<LlmResult<CompletionResponse>> complete(CompletionRequest request) override {
    const std::string text = request.messages.empty() ? "" : *request.messages[0].content.text_value();
    // Recorded before the first suspension point, so this list shows the order in which calls
    // begin, however long each one takes.
    started.push_back(text);
    max_in_flight = std::max(max_in_flight, ++in_flight);
    auto executor = co_await asio::this_coro::executor;
    if (text == "hang") {
      // Cancellation throws out of the wait below, so a hung call skips the bookkeeping further
      // down: it never reaches ended and in_flight stays raised.
      asio::steady_timer forever(executor, std::chrono::hours(1));
      co_await forever.async_wait(asio::use_awaitable);  // throws when the batch is dropped
    }
    // "wait:0" finishes without suspending at all, while texts without the prefix, "fail" and
    // "bare" included, give way once. A prefix with no number after it would make stoi throw.
    const int rounds = text.rfind("wait:", 0) == 0 ? std::stoi(text.substr(5)) : 1;
    for (int round = 0; round < rounds; ++round) co_await asio::post(executor, asio::use_awaitable);
    --in_flight;
    ended.push_back(text);
    // Failing only after the bookkeeping makes a refused call count as ended and leaves in_flight
    // correct for the calls after it.
    if (text == "fail") co_return fail(TravikError::provider("echo", "refused"));
    CompletionResponse response;
    response.content = text;
    response.model = "echo";
    // "bare" succeeds without usage or cost, which lets a test tell an absent total from a zero
    // one.
    if (text != "bare") {
      response.usage = TokenUsage{1, 2, 3};
      response.cost = 0.01;
    }
    co_return response;
  }

  asio::awaitable<LlmResult<CompletionStream>> stream(CompletionRequest) override {
    co_return fail(TravikError::unsupported("no streams"));
  }

  // These fields have no lock, so calls on one model must not run in parallel. They may interleave
  // at suspension points.
  std::vector<std::string> started;
  std::vector<std::string> ended;
  int in_flight = 0;
  int max_in_flight = 0;
};

std::vector<CompletionRequest> requests_of(const std::vector<std::string>& texts) {
  std::vector<CompletionRequest> requests;
  for (const auto& text : texts) requests.push_back(CompletionRequest::of({ChatMessage::user(text)}));
  return requests;
}

// Flattens the outcomes to strings so that a whole batch compares with its input texts at once. A
// success must carry content, since it is dereferenced unchecked.
std::vector<std::string> contents(const BatchResult& result) {
  std::vector<std::string> out;
  for (const auto& outcome : result.outcomes)
    out.push_back(outcome ? *outcome->content : "error: " + outcome.error().display());
  return out;
}

TEST(BatchCompletion, EmptyBatchCallsNothing) {
  auto model = std::make_shared<EchoModel>();
  auto result = testing::run(run_batch(model, {}, BatchConfig{4}));
  EXPECT_TRUE(result.outcomes.empty());
  EXPECT_FALSE(result.total_usage);
  EXPECT_FALSE(result.total_cost);
  EXPECT_TRUE(model->started.empty());
}

TEST(BatchCompletion, ThousandRequestsUnderALimitOf64) {
  std::vector<std::string> texts;
  // The waits cycle through 1 to 7 rounds, so request 7 (one round) can overtake request 6 (seven
  // rounds). Without such overtaking the position check below would prove little.
  for (int request_idx = 0; request_idx < 1000; ++request_idx)
    texts.push_back("wait:" + std::to_string(1 + request_idx % 7));
  auto model = std::make_shared<EchoModel>();
  auto result = testing::run(run_batch(model, requests_of(texts), BatchConfig{64}));
  // Equality checks both sides: the limit is never exceeded, and the batch really fills it.
  EXPECT_EQ(model->max_in_flight, 64);
  EXPECT_EQ(model->started, texts) << "calls start in input order";
  EXPECT_EQ(contents(result), texts) << "outcomes at their input positions";
  ASSERT_TRUE(result.total_usage);
  EXPECT_EQ(*result.total_usage, (TokenUsage{1000, 2000, 3000}));
  ASSERT_TRUE(result.total_cost);
  // A thousand additions of 0.01 pick up rounding error, hence the tolerance.
  EXPECT_NEAR(*result.total_cost, 10.0, 1e-9);
}

TEST(BatchCompletion, OneTaskOnTheRuntime) {
  // On the worker pool the whole batch is one task on one strand: the model sees no parallel calls.
  std::vector<std::string> texts;
  // The cycle starts at zero rounds here, so some calls complete without ever suspending while
  // others are still in flight.
  for (int request_idx = 0; request_idx < 200; ++request_idx)
    texts.push_back("wait:" + std::to_string(request_idx % 5));
  auto model = std::make_shared<EchoModel>();
  auto result = runtime::block_on(run_batch(model, requests_of(texts), BatchConfig{16}));
  EXPECT_EQ(model->max_in_flight, 16);
  EXPECT_EQ(contents(result), texts);
}

TEST(BatchCompletion, ConcurrencyLimits) {
  struct Case {
    std::uint64_t concurrency;
    int max_in_flight;
  };
  const std::vector<std::string> texts = {"wait:5", "wait:1", "wait:3", "wait:2", "wait:4", "wait:1"};
  // A concurrency of 0 means no limit, so all 6 requests overlap. A limit of 100 gives 6 as well,
  // because there are no more requests to start.
  for (const auto& c : {Case{0, 6}, Case{1, 1}, Case{4, 4}, Case{6, 6}, Case{100, 6}}) {
    auto model = std::make_shared<EchoModel>();
    auto result = testing::run(run_batch(model, requests_of(texts), BatchConfig{c.concurrency}));
    EXPECT_EQ(model->max_in_flight, c.max_in_flight) << "concurrency " << c.concurrency;
    EXPECT_EQ(contents(result), texts) << "concurrency " << c.concurrency;
    // Only a limit of 1 fixes the order of the ends: with more in flight, "wait:1" may finish
    // before the "wait:5" that started ahead of it.
    if (c.concurrency == 1) {
      EXPECT_EQ(model->ended, texts) << "one after another";
    }
  }
}

TEST(BatchCompletion, FailuresStayAtTheirPositions) {
  auto model = std::make_shared<EchoModel>();
  auto result = testing::run(run_batch(model, requests_of({"fail", "a", "fail", "bare", "b"}), BatchConfig{1}));
  EXPECT_EQ(contents(result),
            (std::vector<std::string>{"error: echo error: refused", "a", "error: echo error: refused", "bare", "b"}))
      << "a failed request gives its permit back and the next one starts";
  // Only "a" and "b" report usage, so the sum is twice {1, 2, 3}. "bare" counts as a success below
  // but adds nothing here.
  EXPECT_EQ(*result.total_usage, (TokenUsage{2, 4, 6}));
  EXPECT_NEAR(*result.total_cost, 0.02, 1e-12);
  EXPECT_EQ(result.success_count(), 3u);
  EXPECT_EQ(result.failure_count(), 2u);

  auto failing = std::make_shared<EchoModel>();
  auto all_failed = testing::run(run_batch(failing, requests_of({"fail", "fail"}), BatchConfig{}));
  EXPECT_EQ(all_failed.outcomes.size(), 2u);
  EXPECT_EQ(all_failed.success_count(), 0u);
  EXPECT_EQ(all_failed.failure_count(), 2u);
  EXPECT_FALSE(all_failed.total_usage);
  EXPECT_FALSE(all_failed.total_cost);

  auto bare = std::make_shared<EchoModel>();
  auto no_totals = testing::run(run_batch(bare, requests_of({"bare"}), BatchConfig{}));
  EXPECT_FALSE(no_totals.total_usage);
  EXPECT_FALSE(no_totals.total_cost) << "absent, not 0.0";
}

// Sums a usage near the counter's range: the totals stop at 4294967295.
class BigUsageModel final : public CompletionModel {
 public:
  std::string model_id() const override { return "big"; }
  asio::awaitable<LlmResult<CompletionResponse>> complete(CompletionRequest) override {
    CompletionResponse response;
    // Two of these add up to 8000000000, past the 32-bit maximum, where wrapping would give
    // 3705032704. Each counter saturates on its own, so the middle one still sums to 2.
    response.usage = TokenUsage{4000000000u, 1, 4000000000u};
    co_return response;
  }
  asio::awaitable<LlmResult<CompletionStream>> stream(CompletionRequest) override {
    co_return fail(TravikError::unsupported("no streams"));
  }
};

TEST(BatchCompletion, SummedUsageSaturates) {
  auto result = testing::run(run_batch(std::make_shared<BigUsageModel>(), requests_of({"a", "b"}), BatchConfig{}));
  EXPECT_EQ(*result.total_usage, (TokenUsage{4294967295u, 2, 4294967295u}));
}

TEST(BatchCompletion, RunOneGivesThePermitBackWhateverTheOutcome) {
  auto model = std::make_shared<EchoModel>();
  auto limiter = std::make_shared<runtime::AsyncSemaphore>(1);
  auto ok = testing::run(run_one(model, requests_of({"a"})[0], limiter));
  // The limiter has a single permit, so this call can proceed only because the one before it gave
  // its permit back.
  auto failed = testing::run(run_one(model, requests_of({"fail"})[0], limiter));
  EXPECT_TRUE(ok);
  EXPECT_FALSE(failed);
  EXPECT_EQ(limiter->available(), 1u);
  // A null limiter means the call runs without waiting for a permit.
  auto unlimited = testing::run(run_one(model, requests_of({"b"})[0], nullptr));
  EXPECT_EQ(unlimited->content, "b");
}

TEST(BatchCompletion, DroppingTheBatchStartsNothingMore) {
  asio::io_context io;
  auto model = std::make_shared<EchoModel>();
  asio::cancellation_signal cancel;
  bool ended = false;
  asio::co_spawn(io, run_batch(model, requests_of({"hang", "hang", "a", "b", "c"}), BatchConfig{2}),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, BatchResult) { ended = true; }));
  // Polling runs whatever is ready without waiting for the hour-long timers. When nothing is left,
  // both hung calls hold the two permits and the other three requests are still waiting.
  while (io.poll() > 0) {
  }
  EXPECT_EQ(model->started, (std::vector<std::string>{"hang", "hang"}));
  // Coroutines started with co_spawn react only to terminal cancellation by default, so a weaker
  // type would leave the batch running.
  cancel.emit(asio::cancellation_type::terminal);
  // This returns only when no work is left, so it also shows that the cancelled timers are gone;
  // otherwise it would block for an hour.
  io.run();
  EXPECT_TRUE(ended);
  EXPECT_EQ(model->started.size(), 2u) << "requests waiting for a permit never start";
}

TEST(AsyncSemaphore, ServesWaitersInOrderAndSkipsCancelledOnes) {
  asio::io_context io;
  runtime::AsyncSemaphore semaphore(1);
  std::vector<std::string> order;
  // The coroutine reaches its captures through this lambda object, so the lambda has to outlive
  // every holder it starts. The name and the rounds are parameters and live in the coroutine
  // frame.
  auto holder = [&](std::string name, int rounds) -> asio::awaitable<void> {
    // The permit is held until the coroutine ends, so the rounds below set how long the others
    // have to wait.
    auto permit = co_await semaphore.acquire();
    order.push_back(name);
    for (int round = 0; round < rounds; ++round) co_await asio::post(io, asio::use_awaitable);
  };
  asio::cancellation_signal cancel_b;
  bool b_aborted = false;
  asio::co_spawn(io, holder("a", 3), [](std::exception_ptr) {});
  asio::co_spawn(io, holder("b", 0), asio::bind_cancellation_slot(cancel_b.slot(), [&](std::exception_ptr e) {
                   b_aborted = e != nullptr;
                 }));
  asio::co_spawn(io, holder("c", 0), [](std::exception_ptr) {});
  // Single steps stop while "a" still holds the permit: it needs its start and three rounds, more
  // than three steps can run. The signal therefore reaches "b" while it is still queued.
  io.poll_one();
  io.poll_one();
  io.poll_one();
  cancel_b.emit(asio::cancellation_type::terminal);
  io.run();
  // "b" leaves acquire() by exception before it can record its name, and the permit passes over it
  // to "c".
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(b_aborted);
  // A cancelled waiter must neither keep a permit nor return one it never had; either mistake
  // would change this count.
  EXPECT_EQ(semaphore.available(), 1u);
}

}  // namespace
}  // namespace travik::llm::batch

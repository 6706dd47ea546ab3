// The retry decorators and their back-off: which errors are retried, how many calls are made, the pauses
// (exponential, capped, Retry-After, jitter) and the warnings logged before each pause. Models are scripted
// fakes and the back-off environment is a fake that records pauses instead of sleeping.

#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/runtime/runtime.h"
#include "llm/completion.h"
#include "llm/decorators/backoff.h"
#include "llm/decorators/retry.h"
#include "llm/embedding_response.h"
#include "llm/stream_chunk.h"
#include "support/diag_capture.h"
#include "support/run_task.h"

namespace travik::llm::decorators {
namespace {

using testing::run;

// The tests script a model with a list of errors, wrap it in a retry decorator with a fake
// back-off environment and run one call to its end. The fakes keep every request and every pause,
// so the number of attempts and the delays between them can be compared exactly without waiting.
// The back-off functions are tested on their own first, then through completions, stream openings,
// embeddings and speech. Tests that check warnings start the log capture before the call and
// compare whole lines.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Hands out scripted jitter percentages (0 once they run out) and records each pause without waiting.
class FakeBackoffEnv final : public BackoffEnv {
 public:
  // With wait_completes false, a pause is still recorded but reports that it was cut short, which
  // the retry loop takes as the signal to stop.
  explicit FakeBackoffEnv(std::vector<std::uint32_t> percents = {}, bool wait_completes = true)
      : percents_(percents.begin(), percents.end()), wait_completes_(wait_completes) {}

  std::uint32_t jitter_percent() override {
    if (percents_.empty()) return 0;
    // Percentages are used up in order, one for each pause that draws jitter: {0, 25, 10} applies
    // 25 to the second pause.
    const auto percent = percents_.front();
    percents_.pop_front();
    return percent;
  }
  asio::awaitable<bool> sleep(Delay delay) override {
    pauses.push_back(delay.count());
    co_return wait_completes_;
  }

  std::vector<std::uint64_t> pauses;

 private:
  std::deque<std::uint32_t> percents_;
  bool wait_completes_;
};

// The other settings keep their defaults, which the tests rely on: an initial delay of 1000 ms, a
// cap of 30000 ms and Retry-After honoured.
retry::RetryConfig no_jitter(std::uint32_t max_retries = 3) {
  retry::RetryConfig config;
  config.max_retries = max_retries;
  config.jitter = false;
  return config;
}

// The Retry-After value is already in milliseconds here, and leaving it out means that the reply
// named no delay.
ProviderHttpError http_error(std::uint16_t status, std::optional<std::uint64_t> retry_after_ms = {}) {
  ProviderHttpError record;
  record.provider = "openai";
  record.status = status;
  record.endpoint = "/chat/completions";
  record.retry_after_ms = retry_after_ms;
  return record;
}

// Fails each call with the next scripted error and succeeds once they run out. Records every request.
class ScriptedCompletionModel final : public CompletionModel {
 public:
  explicit ScriptedCompletionModel(std::vector<TravikError> failures) : failures_(failures.begin(), failures.end()) {}

  std::string model_id() const override { return "scripted-1"; }
  // Reports a policy of its own so that a test can show the decorator does not pass it on.
  std::shared_ptr<const retry::RetryConfig> retry_config() const override {
    return std::make_shared<retry::RetryConfig>();
  }

  asio::awaitable<LlmResult<CompletionResponse>> complete(CompletionRequest request) override {
    // Recorded before the outcome is decided, so requests.size() counts failed calls as well, and
    // the number in the answer is that of the attempt which succeeded.
    requests.push_back(request);
    if (auto failure = next_failure()) co_return fail(*failure);
    CompletionResponse response;
    response.content = "answer " + std::to_string(requests.size());
    co_return response;
  }

  // Once open, the stream yields one chunk and then an error item.
  asio::awaitable<LlmResult<CompletionStream>> stream(CompletionRequest request) override {
    requests.push_back(request);
    // Openings and completions share one list of failures and one list of requests, so a scripted
    // error is used by whichever call comes first.
    if (auto failure = next_failure()) co_return fail(*failure);
    std::vector<LlmResult<StreamChunk>> items;
    items.push_back(StreamChunk{.delta = "partial"});
    items.push_back(fail(TravikError::timeout(7)));
    co_return CompletionStream::from_items(std::move(items));
  }

  std::vector<CompletionRequest> requests;

 private:
  std::optional<TravikError> next_failure() {
    if (failures_.empty()) return std::nullopt;
    // Copied out before pop_front, which destroys the element that front() refers to.
    TravikError failure = failures_.front();
    failures_.pop_front();
    return failure;
  }

  std::deque<TravikError> failures_;
};

class ScriptedEmbeddingModel final : public EmbeddingModel {
 public:
  explicit ScriptedEmbeddingModel(std::vector<TravikError> failures) : failures_(failures.begin(), failures.end()) {}

  std::string model_id() const override { return "embed-1"; }
  std::size_t dimensions() const override { return 3; }
  asio::awaitable<LlmResult<EmbeddingResponse>> embed(std::vector<std::string> texts) override {
    received.push_back(texts);
    if (!failures_.empty()) {
      TravikError failure = failures_.front();
      failures_.pop_front();
      co_return fail(failure);
    }
    EmbeddingResponse response;
    // One vector for each text, as long as dimensions() says, so the size of the answer shows that
    // all texts arrived.
    response.embeddings.assign(texts.size(), std::vector<float>{1, 2, 3});
    co_return response;
  }

  std::vector<std::vector<std::string>> received;

 private:
  std::deque<TravikError> failures_;
};

// Tests script at least as many errors as the calls they expect to fail, because the fake succeeds
// once its list is empty.
std::vector<TravikError> repeated(const TravikError& error, int times) {
  return std::vector<TravikError>(times, error);
}

CompletionRequest sample_request() {
  auto request = CompletionRequest::of({ChatMessage::user("hello")});
  // Set so that comparing requests covers more than the messages.
  request.temperature = 0.5f;
  return request;
}

// --- Back-off ------------------------------------------------------------------------------------------

TEST(RetryBackoff, DelayForAttempt) {
  // The attempt is counted from 0, so the first retry waits the initial delay and each later one
  // doubles it: attempt 2 gives 1000 * 4 = 4000. Attempt 5 would give 32000 and is cut to 30000.
  struct Case {
    const char* label;
    retry::RetryConfig config;
    std::uint32_t attempt;
    std::optional<std::uint64_t> retry_after_ms;
    std::uint32_t percent;
    std::uint64_t expected_ms;
  };
  // With this flag off, a Retry-After of 5000 is ignored and attempt 1 waits its computed 2000.
  retry::RetryConfig honour_off = no_jitter();
  honour_off.honor_retry_after = false;
  // The cap is below the initial delay of 1000, so even the first pause is shortened to 500.
  retry::RetryConfig small_cap = no_jitter();
  small_cap.max_delay_ms = 500;
  retry::RetryConfig zero_initial = no_jitter();
  zero_initial.initial_delay_ms = 0;
  retry::RetryConfig huge = no_jitter();
  // This is 2 to the power 63, so doubling it once no longer fits in 64 bits and would wrap to 0.
  // The cap is raised to the maximum so that it cannot hide the saturation.
  huge.initial_delay_ms = kMaxU64 / 2 + 1;
  huge.max_delay_ms = kMaxU64;
  // The delay is already at the maximum before jitter is added, so the addition has to saturate as
  // well.
  retry::RetryConfig huge_jittered = huge;
  huge_jittered.jitter = true;
  // Jitter comes after the cap and may exceed it: attempt 10 is capped to 30000, then a quarter is
  // added for 37500. It also applies to a Retry-After, where 2000 plus 10 percent gives 2200 in
  // place of the 8000 that attempt 3 would compute.
  const retry::RetryConfig jittered;  // the defaults
  const Case cases[] = {
      {"first retry", no_jitter(), 0, {}, 0, 1000},
      {"doubles", no_jitter(), 2, {}, 0, 4000},
      {"capped", no_jitter(), 5, {}, 0, 30000},
      {"factor saturates at 64", no_jitter(), 64, {}, 0, 30000},
      {"far beyond 64", no_jitter(), 70, {}, 0, 30000},
      {"retry-after honoured", no_jitter(), 0, 5000, 0, 5000},
      {"retry-after capped", no_jitter(), 0, 120000, 0, 30000},
      {"retry-after ignored", honour_off, 1, 5000, 0, 2000},
      {"cap below initial", small_cap, 0, {}, 0, 500},
      {"zero initial", zero_initial, 9, {}, 0, 0},
      {"product saturates", huge, 1, {}, 0, kMaxU64},
      {"jitter adds a quarter", jittered, 0, {}, 25, 1250},
      {"jitter after the cap", jittered, 10, {}, 25, 37500},
      {"no jitter drawn", jittered, 1, {}, 0, 2000},
      {"jittered retry-after", jittered, 3, 2000, 10, 2200},
      {"jitter saturates", huge_jittered, 1, {}, 25, kMaxU64},
  };
  for (const auto& c : cases) {
    // A fresh environment for each case, so a percentage that was not drawn cannot leak into the
    // next one.
    FakeBackoffEnv env({c.percent});
    EXPECT_EQ(delay_for_attempt(c.config, c.attempt, c.retry_after_ms, env).count(), c.expected_ms) << c.label;
  }
}

TEST(RetryBackoff, JitterRoundsDown) {
  // The added part is cut to whole milliseconds: 25 percent of 3 is 0.75 and adds nothing, while
  // 25 percent of 199 is 49.75 and adds 49, giving 248. The last input is at the maximum, where
  // even 1 percent must saturate.
  const std::pair<std::uint64_t, std::uint32_t> inputs[] = {{1000, 25}, {3, 25}, {199, 25}, {1000, 0}, {kMaxU64, 1}};
  const std::uint64_t expected[] = {1250, 3, 248, 1000, kMaxU64};
  for (std::size_t idx = 0; idx < std::size(inputs); ++idx) {
    auto [ms, percent] = inputs[idx];
    EXPECT_EQ(apply_jitter(Delay(ms), percent).count(), expected[idx]) << ms << "ms +" << percent << "%";
  }
}

TEST(RetryBackoff, ProcessJitterDrawsEachPercentFromZeroToTwentyFive) {
  auto env = default_backoff_env();
  std::set<std::uint32_t> seen;
  // There are 26 possible values, so evenly spread draws give each one about 190 hits, and missing
  // one by chance is practically impossible.
  for (int draw = 0; draw < 5000; ++draw) {
    const auto percent = env->jitter_percent();
    ASSERT_LE(percent, kMaxJitterPercent);
    seen.insert(percent);
  }
  // Each draw was at most the maximum and the values are unsigned, so this many distinct ones
  // means that every percentage from 0 upwards appeared, both ends included.
  EXPECT_EQ(seen.size(), kMaxJitterPercent + 1);
}

TEST(RetryBackoff, RetryAfterComesFromRateLimitsAndHttpErrors) {
  // The value is returned uncapped; limiting it to the maximum delay is the work of
  // delay_for_attempt.
  EXPECT_EQ(retry_after_of(TravikError::rate_limit(120000)), 120000u);
  EXPECT_EQ(retry_after_of(TravikError::rate_limit(std::nullopt)), std::nullopt);
  EXPECT_EQ(retry_after_of(TravikError::provider_http(http_error(429, 5000))), 5000u);
  // This kind of error has a status but no place for a delay, so even a 503 falls back to the
  // computed pause.
  EXPECT_EQ(retry_after_of(TravikError::provider("anthropic", "slow", 503)), std::nullopt);
  EXPECT_EQ(retry_after_of(TravikError::timeout(1)), std::nullopt);
}

// --- Completion ----------------------------------------------------------------------------------------

TEST(RetryCompletion, DefaultConfigMakesFourCallsWithJitteredDoublingPauses) {
  auto& log = testing::capture_log();
  // Each timeout has its own duration, so the messages show which failure was logged and which was
  // returned.
  auto inner = std::make_shared<ScriptedCompletionModel>(std::vector<TravikError>{
      TravikError::timeout(1), TravikError::timeout(2), TravikError::timeout(3), TravikError::timeout(4)});
  // The base delays 1000, 2000 and 4000 take 0, 25 and 10 percent, which gives 1000, 2500 and
  // 4400.
  auto env = std::make_shared<FakeBackoffEnv>(std::vector<std::uint32_t>{0, 25, 10});
  RetryCompletionModel model(inner, retry::RetryConfig{}, env);

  auto result = run(model.complete(sample_request()));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "timed out after 4ms");  // the last error, unchanged
  EXPECT_EQ(inner->requests.size(), 4u);
  EXPECT_EQ(env->pauses, (std::vector<std::uint64_t>{1000, 2500, 4400}));
  // Four failures give three warnings, because a warning belongs to the pause that follows it.
  // Attempts are counted from 1 here, unlike in delay_for_attempt, and each line names the error
  // that has just occurred.
  const std::vector<std::string> expected = {
      "2024-05-01T12:34:56.012345Z  WARN travik_llm::retry: retrying after 1000ms, attempt 1/3 attempt=1 "
      "max_retries=3 delay_ms=1000 error=timed out after 1ms\n",
      "2024-05-01T12:34:56.012345Z  WARN travik_llm::retry: retrying after 2500ms, attempt 2/3 attempt=2 "
      "max_retries=3 delay_ms=2500 error=timed out after 2ms\n",
      "2024-05-01T12:34:56.012345Z  WARN travik_llm::retry: retrying after 4400ms, attempt 3/3 attempt=3 "
      "max_retries=3 delay_ms=4400 error=timed out after 3ms\n",
  };
  EXPECT_EQ(log.take(), expected);
}

TEST(RetryCompletion, OnlyTransientErrorsAreRetried) {
  struct Case {
    TravikError error;
    bool retried;
  };
  // The HTTP statuses sit on both sides of each boundary: 428 and 430 around 429, and 499 just
  // below 500. A provider error without a status is retried, and a failed compute job is retried
  // only when its last argument is true.
  const Case cases[] = {
      {TravikError::rate_limit(std::nullopt), true},
      {TravikError::timeout(5), true},
      {TravikError::request("connection refused"), true},
      {TravikError::malformed_request("invalid URL: unsupported scheme \"ftp\""), false},
      {TravikError::provider("anthropic", "overloaded"), true},
      {TravikError::provider("anthropic", "down", 503), true},
      {TravikError::provider("anthropic", "denied", 401), false},
      {TravikError::provider("anthropic", "slow down", 429), false},  // only ProviderHttp treats 429 as transient
      {TravikError::provider_http(http_error(400)), false},
      {TravikError::provider_http(http_error(404)), false},
      {TravikError::provider_http(http_error(428)), false},
      {TravikError::provider_http(http_error(429)), true},
      {TravikError::provider_http(http_error(430)), false},
      {TravikError::provider_http(http_error(499)), false},
      {TravikError::provider_http(http_error(500)), true},
      {TravikError::provider_http(http_error(502)), true},
      {TravikError::provider_http(http_error(503)), true},
      {TravikError::auth("authentication failed"), false},
      {TravikError::validation("empty messages"), false},
      {TravikError::content_policy("blocked"), false},
      {TravikError::unsupported("audio"), false},
      {TravikError::serialization("eof"), false},
      {TravikError::completion(CompletionErrorKind::model_not_found("gpt-9")), false},
      {TravikError::compute(ComputeErrorKind::job_failed("oom", std::nullopt, true)), true},
      {TravikError::compute(ComputeErrorKind::job_failed("oom")), false},
      {TravikError::compute(ComputeErrorKind::cancelled()), false},
      {TravikError::compute(ComputeErrorKind::quota_exceeded("daily")), false},
      {TravikError::media(MediaErrorKind::invalid("not a png")), false},
      {TravikError::tool("unknown tool"), false},
  };
  for (const auto& c : cases) {
    // The predicate is checked alone and then through the decorator, so a mismatch shows whether
    // the classification or the loop is at fault.
    EXPECT_EQ(is_retryable(c.error), c.retried) << c.error.display();
    // Three errors match the two retries plus the first call, so a retried case fails to the end
    // and never reaches the fake's success.
    auto inner = std::make_shared<ScriptedCompletionModel>(repeated(c.error, 3));
    auto env = std::make_shared<FakeBackoffEnv>();
    RetryCompletionModel model(inner, no_jitter(2), env);
    auto result = run(model.complete(sample_request()));
    ASSERT_FALSE(result.has_value()) << c.error.display();
    EXPECT_EQ(result.error().kind(), c.error.kind()) << c.error.display();
    EXPECT_EQ(result.error().display(), c.error.display());
    EXPECT_EQ(inner->requests.size(), c.retried ? 3u : 1u) << c.error.display();
    EXPECT_EQ(env->pauses.size(), c.retried ? 2u : 0u) << c.error.display();
  }
}

TEST(RetryCompletion, EachAttemptGetsTheCallersRequestAndTheAnswerIsReturned) {
  // The two errors carry their delays in different kinds. The first replaces the computed 1000
  // with 5000; the second asks for 120000 and is cut to the cap of 30000.
  auto inner = std::make_shared<ScriptedCompletionModel>(
      std::vector<TravikError>{TravikError::provider_http(http_error(429, 5000)), TravikError::rate_limit(120000)});
  auto env = std::make_shared<FakeBackoffEnv>();
  RetryCompletionModel model(inner, no_jitter(), env);

  auto result = run(model.complete(sample_request()));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->content, "answer 3");
  EXPECT_EQ(env->pauses, (std::vector<std::uint64_t>{5000, 30000}));  // Retry-After, then capped
  ASSERT_EQ(inner->requests.size(), 3u);
  // Models take the request by value, so the loop must hand each attempt a copy. Moving it into
  // the first call would leave later attempts with an emptied request.
  for (const auto& seen : inner->requests) EXPECT_EQ(seen, sample_request());
}

TEST(RetryCompletion, NoRetriesMeansOneCallAndNoWarning) {
  auto& log = testing::capture_log();
  auto inner = std::make_shared<ScriptedCompletionModel>(repeated(TravikError::timeout(1), 2));
  auto env = std::make_shared<FakeBackoffEnv>();
  // Zero retries still means one call: the limit counts the attempts after the first. A second
  // error is scripted, so an unwanted retry would show in the request count.
  RetryCompletionModel model(inner, no_jitter(0), env);
  auto result = run(model.complete(sample_request()));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(inner->requests.size(), 1u);
  EXPECT_TRUE(env->pauses.empty());
  EXPECT_TRUE(log.take().empty());
}

TEST(RetryCompletion, ZeroInitialDelayRetriesWithoutPausing) {
  auto inner = std::make_shared<ScriptedCompletionModel>(repeated(TravikError::timeout(1), 2));
  auto env = std::make_shared<FakeBackoffEnv>();
  retry::RetryConfig config = no_jitter();
  config.initial_delay_ms = 0;
  RetryCompletionModel model(inner, config, env);
  ASSERT_TRUE(run(model.complete(sample_request())).has_value());
  // Both retries still pass through sleep, each with a delay of 0.
  EXPECT_EQ(env->pauses, (std::vector<std::uint64_t>{0, 0}));
}

TEST(RetryCompletion, AnInterruptedPauseEndsTheLoopWithTheLastError) {
  auto inner = std::make_shared<ScriptedCompletionModel>(repeated(TravikError::timeout(1), 4));
  // The first pause reports an interruption. The loop then returns the error it already holds and
  // does not make a new attempt, although retries remain.
  auto env = std::make_shared<FakeBackoffEnv>(std::vector<std::uint32_t>{}, /*wait_completes=*/false);
  RetryCompletionModel model(inner, no_jitter(), env);
  auto result = run(model.complete(sample_request()));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "timed out after 1ms");
  EXPECT_EQ(inner->requests.size(), 1u);
  EXPECT_EQ(env->pauses.size(), 1u);
}

TEST(RetryCompletion, CancellingTheCallerDuringAPauseMakesNoFurtherAttempt) {
  auto inner = std::make_shared<ScriptedCompletionModel>(repeated(TravikError::timeout(1), 4));
  retry::RetryConfig config = no_jitter();
  config.initial_delay_ms = 3'600'000;                                 // only the cancel can end this pause
  // No environment is passed, so the pause runs on the real timer and the test covers true
  // cancellation, not the fake's false.
  auto model = std::make_shared<RetryCompletionModel>(inner, config);  // the process's timer
  // The callback holds a reference to this local promise, so the test has to wait for its result
  // before returning.
  std::promise<runtime::Outcome<LlmResult<CompletionResponse>>> done;
  auto handle =
      runtime::spawn(model->complete(sample_request()), [&done](auto outcome) { done.set_value(std::move(outcome)); });
  handle.cancel();
  auto outcome = done.get_future().get();
  // The outer layer belongs to the runtime and the inner one to the model. The cancelled task
  // still ends with an ordinary result, which carries the error from before the pause.
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error().display(), "timed out after 1ms");
  EXPECT_EQ(inner->requests.size(), 1u);
}

TEST(RetryCompletion, StreamIsRetriedOnlyWhileOpening) {
  auto& log = testing::capture_log();
  // Two errors make the first two openings fail, so the third call returns a stream.
  auto inner = std::make_shared<ScriptedCompletionModel>(
      std::vector<TravikError>{TravikError::request("connection reset"), TravikError::timeout(2)});
  auto env = std::make_shared<FakeBackoffEnv>();
  RetryCompletionModel model(inner, no_jitter(), env);

  auto opened = run(model.stream(sample_request()));
  ASSERT_TRUE(opened.has_value());
  // Items are read one at a time to show their order: the chunk, then the error, then the end.
  auto first = run(opened->next());
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ((*first)->delta, "partial");
  auto second = run(opened->next());
  ASSERT_TRUE(second && !second->has_value());  // the stream's own error reaches the consumer
  // A timeout is an error that the loop would retry while opening. After a chunk has been handed
  // out, a retry would repeat output the consumer already has, so it passes through.
  EXPECT_EQ(second->error().display(), "timed out after 7ms");
  EXPECT_FALSE(run(opened->next()).has_value());
  EXPECT_EQ(inner->requests.size(), 3u);  // two failed openings, one that opened; nothing after

  // The prefix sets stream openings apart from completions. The pauses double in the same way, and
  // the error in mid-stream adds no line.
  const std::vector<std::string> expected = {
      "2024-05-01T12:34:56.012345Z  WARN travik_llm::retry: stream: retrying after 1000ms, attempt 1/3 attempt=1 "
      "max_retries=3 delay_ms=1000 error=request failed: connection reset\n",
      "2024-05-01T12:34:56.012345Z  WARN travik_llm::retry: stream: retrying after 2000ms, attempt 2/3 attempt=2 "
      "max_retries=3 delay_ms=2000 error=timed out after 2ms\n",
  };
  EXPECT_EQ(log.take(), expected);
}

TEST(RetryCompletion, ReportsTheWrappedModelIdAndNothingOfItsOwn) {
  auto inner = std::make_shared<ScriptedCompletionModel>(std::vector<TravikError>{});
  RetryCompletionModel model(inner, no_jitter(), std::make_shared<FakeBackoffEnv>());
  // Makes sure that the wrapped model does carry a policy; otherwise the null check on the
  // decorator would prove nothing.
  ASSERT_NE(inner->retry_config(), nullptr);
  EXPECT_EQ(model.model_id(), "scripted-1");
  // with_own_retry wraps any model that reports a policy. Passing the inner one on would let an
  // already retrying model be wrapped again, and the attempts would multiply.
  EXPECT_EQ(model.retry_config(), nullptr);
  EXPECT_EQ(model.http_client(), nullptr);
}

// --- Embeddings ----------------------------------------------------------------------------------------

TEST(RetryEmbedding, RetriesWithTheSameTextsAndItsOwnWarning) {
  auto& log = testing::capture_log();
  auto inner =
      std::make_shared<ScriptedEmbeddingModel>(std::vector<TravikError>{TravikError::provider_http(http_error(503))});
  auto env = std::make_shared<FakeBackoffEnv>();
  RetryEmbeddingModel model(inner, no_jitter(1), env);
  EXPECT_EQ(model.model_id(), "embed-1");
  EXPECT_EQ(model.dimensions(), 3u);
  EXPECT_EQ(model.retry_config(), nullptr);

  // Kept in a variable because the model takes its texts by value, and both attempts are later
  // compared with this original.
  const std::vector<std::string> texts = {"a", "b"};
  auto result = run(model.embed(texts));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->embeddings.size(), 2u);
  EXPECT_EQ(inner->received, (std::vector<std::vector<std::string>>{texts, texts}));
  // Embedding warnings have a wording of their own. The error names the chat path because
  // http_error() always fills it in, and it ends after the colon because no message was set.
  const std::vector<std::string> expected = {
      "2024-05-01T12:34:56.012345Z  WARN travik_llm::retry: embed retrying after 1000ms, attempt 1/1 attempt=1 "
      "max_retries=1 delay_ms=1000 error=openai HTTP 503 at /chat/completions: \n",
  };
  EXPECT_EQ(log.take(), expected);
}

TEST(RetryEmbedding, LastPermittedFailureIsReturnedWithoutWarning) {
  auto& log = testing::capture_log();
  // One error more than the two permitted calls, so a loop that ran too long would show as a third
  // entry in received.
  auto inner = std::make_shared<ScriptedEmbeddingModel>(repeated(TravikError::rate_limit(std::nullopt), 3));
  auto env = std::make_shared<FakeBackoffEnv>();
  RetryEmbeddingModel model(inner, no_jitter(1), env);
  auto result = run(model.embed({"a"}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), TravikError::Kind::RateLimit);
  EXPECT_EQ(inner->received.size(), 2u);
  EXPECT_EQ(log.take().size(), 1u);  // before the second call only
}

// An embedding model carrying its own policy is retried under it; one without stays as it is.
TEST(RetryEmbedding, OwnRetryWrapsOnlyAModelThatCarriesAPolicy) {
  // Adds a policy to the scripted model without changing it, and the test keeps its own pointer to
  // the inner model to count the calls.
  class WithPolicy final : public EmbeddingModel {
   public:
    explicit WithPolicy(std::shared_ptr<ScriptedEmbeddingModel> inner) : inner_(std::move(inner)) {}
    std::string model_id() const override { return inner_->model_id(); }
    std::size_t dimensions() const override { return inner_->dimensions(); }
    asio::awaitable<LlmResult<EmbeddingResponse>> embed(std::vector<std::string> texts) override {
      co_return co_await inner_->embed(std::move(texts));
    }
    std::shared_ptr<const retry::RetryConfig> retry_config() const override {
      // Two retries are just enough for the two scripted failures, so the call succeeds only if
      // this policy is really the one applied.
      return std::make_shared<const retry::RetryConfig>(no_jitter(2));
    }

   private:
    std::shared_ptr<ScriptedEmbeddingModel> inner_;
  };
  auto inner = std::make_shared<ScriptedEmbeddingModel>(repeated(TravikError::rate_limit(std::nullopt), 2));
  auto env = std::make_shared<FakeBackoffEnv>();
  auto model = with_own_retry(std::shared_ptr<EmbeddingModel>(std::make_shared<WithPolicy>(inner)), env);
  ASSERT_TRUE(run(model->embed({"a"})).has_value());
  EXPECT_EQ(inner->received.size(), 3u);
  // The given environment received both pauses, which shows that with_own_retry passes it on to
  // the loop it builds.
  EXPECT_EQ(env->pauses, (std::vector<std::uint64_t>{1000, 2000}));

  // Declared as the base type so that it can be compared directly with the pointer that comes
  // back.
  std::shared_ptr<EmbeddingModel> bare = std::make_shared<ScriptedEmbeddingModel>(std::vector<TravikError>{});
  EXPECT_EQ(with_own_retry(bare), bare);
}

TEST(RetrySpeech, OneAttemptWithoutAPolicyAndTheLoopWithOne) {
  // The same attempt runs under both settings, so the policy is the only difference between the
  // failing and the succeeding round.
  for (const bool with_policy : {false, true}) {
    SCOPED_TRACE(with_policy);
    auto calls = std::make_shared<int>(0);
    // A coroutine lambda reads its captures from the lambda object, which therefore has to outlive
    // the call. This named variable does, as run() finishes before it goes out of scope.
    std::function<asio::awaitable<LlmResult<AudioResult>>()> attempt =
        [calls]() -> asio::awaitable<LlmResult<AudioResult>> {
      // Only the first call fails. One attempt therefore ends in the error, while a single retry
      // is enough for success.
      if (++*calls == 1) co_return fail(TravikError::rate_limit(std::nullopt));
      co_return AudioResult{};
    };
    auto env = std::make_shared<FakeBackoffEnv>();
    // Left null in the first round, which retry_speech takes to mean one attempt and no loop.
    std::shared_ptr<const retry::RetryConfig> policy;
    if (with_policy) policy = std::make_shared<const retry::RetryConfig>(no_jitter(1));
    auto result = run(retry_speech(policy, attempt, env));
    EXPECT_EQ(result.has_value(), with_policy);
    EXPECT_EQ(*calls, with_policy ? 2 : 1);
  }
}

}  // namespace
}  // namespace travik::llm::decorators

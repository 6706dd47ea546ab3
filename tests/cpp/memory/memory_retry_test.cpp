// The retry wrapper: attempts, back-off delays, warnings, and what is passed on.

#include <gtest/gtest.h>

#include "base/runtime/runtime.h"
#include "memory/backends/retry_backend.h"
#include "support/diag_capture.h"

namespace travik::memory::backends {
namespace {

using runtime::block_on;

// Fails the first `failures` calls of every operation, then answers; records what put received.
class FlakyBackend final : public MemoryBackend {
 public:
  // The failure budget belongs to the object, not to one operation, because every method advances
  // the same attempts counter. With 2, the first two calls fail and the third answers; with 0
  // nothing fails.
  explicit FlakyBackend(int failures) : failures_(failures) {}
  asio::awaitable<Result<void, MemoryError>> put(StoredEntry entry) override {
    // Recorded before the failure check, so received also holds the entries of failed attempts.
    received.push_back(entry.to_json());
    if (attempts++ < failures_) co_return fail(MemoryError::backend("flaky put"));
    co_return Result<void, MemoryError>{};
  }
  asio::awaitable<Result<std::optional<StoredEntry>, MemoryError>> get(std::string) override {
    if (attempts++ < failures_) co_return fail(MemoryError::backend("flaky get"));
    co_return std::optional<StoredEntry>{};
  }
  asio::awaitable<Result<bool, MemoryError>> remove(std::string) override {
    if (attempts++ < failures_) co_return fail(MemoryError::backend("flaky delete"));
    co_return false;
  }
  asio::awaitable<Result<std::vector<StoredEntry>, MemoryError>> list() override {
    if (attempts++ < failures_) co_return fail(MemoryError::backend("flaky list"));
    co_return std::vector<StoredEntry>{};
  }
  asio::awaitable<Result<std::uint64_t, MemoryError>> len() override {
    // Fails with an I/O error where the other methods use a backend error, so a test can see that
    // the error kind is passed on as well as the text.
    if (attempts++ < failures_) co_return fail(MemoryError::io("flaky len"));
    co_return 0;
  }
  asio::awaitable<Result<std::vector<StoredEntry>, MemoryError>> search_by_bands(std::vector<std::string>,
                                                                                 std::uint64_t) override {
    if (attempts++ < failures_) co_return fail(MemoryError::backend("flaky search"));
    co_return std::vector<StoredEntry>{};
  }
  int attempts = 0;
  std::vector<std::string> received;

 private:
  int failures_;
};

// Takes the place of the timer: it notes the requested delay and finishes at once, so back-off
// tests take no real time. The returned function keeps a pointer to this object, so the Recorder
// must outlive the calls that sleep through it.
struct Recorder {
  std::vector<std::int64_t> waits;
  RetryMemoryBackend::Sleep sleep() {
    return [this](std::chrono::milliseconds delay) -> asio::awaitable<void> {
      waits.push_back(delay.count());
      co_return;
    };
  }
};

TEST(MemoryRetry, DelaysFollowTheBackOff) {
  struct Case {
    retry::RetryConfig config;
    std::vector<std::uint64_t> delays;  // for attempts 0, 1, 2, ...
  } cases[] = {
      {{}, {1000, 2000, 4000, 8000, 16000, 30000, 30000}},
      {{3, 0, 30000, true, true}, {0, 0, 0}},
      {{3, 500, 100, false, false}, {100, 100, 100}},
  };
  // With the default config the delay doubles from 1000: attempt 4 gives 16000, and attempt 5
  // would give 32000 but is held at 30000. A base of 0 stays 0, and a base of 500 above a cap of
  // 100 gives 100 from the first attempt.
  for (const auto& c : cases) {
    for (std::uint32_t attempt = 0; attempt < c.delays.size(); ++attempt) {
      EXPECT_EQ(RetryMemoryBackend::delay_ms(c.config, attempt), c.delays[attempt]) << "attempt " << attempt;
    }
  }
  // These attempts lie around the width of a 64-bit integer, where doubling overflows and a shift
  // by 64 or more is undefined in C++. The answer must still be the cap.
  const retry::RetryConfig huge{100, 1, 5000, true, true};
  EXPECT_EQ(RetryMemoryBackend::delay_ms(huge, 63), 5000u);
  EXPECT_EQ(RetryMemoryBackend::delay_ms(huge, 64), 5000u);
  EXPECT_EQ(RetryMemoryBackend::delay_ms(huge, 90), 5000u);
}

TEST(MemoryRetry, RetriesThenSucceedsWithOneWarningPerRetry) {
  auto inner = std::make_shared<FlakyBackend>(2);
  Recorder recorder;
  RetryMemoryBackend retry(inner, retry::RetryConfig{}, recorder.sleep());
  testing::DiagCapture capture(diag::Level::warn);
  const StoredEntry entry{"a", "t", std::nullopt, std::nullopt, 3, {"b"}, Json()};
  ASSERT_TRUE(block_on(retry.put(entry)));
  EXPECT_EQ(recorder.waits, (std::vector<std::int64_t>{1000, 2000}));
  // The backend takes the entry by value, so the wrapper has to keep its own copy; moving it away
  // on the first attempt would change what the second and third receive.
  EXPECT_EQ(inner->received, std::vector<std::string>(3, entry.to_json()));  // the same entry every attempt
  const auto lines = capture.take();
  ASSERT_EQ(lines.size(), 2u);
  // The attempt number counts retries from 1 and names the one about to start, so the first failed
  // call logs 1/3.
  EXPECT_EQ(lines[0],
            "WARN travik_memory::retry: memory backend put: retrying after 1000ms, attempt 1/3 attempt=1 max_retries=3 "
            "delay_ms=1000 error=\"backend error: flaky put\"");
  EXPECT_NE(lines[1].find("retrying after 2000ms, attempt 2/3"), std::string::npos);
}

TEST(MemoryRetry, LastErrorPassesUnchanged) {
  auto inner = std::make_shared<FlakyBackend>(100);
  Recorder recorder;
  RetryMemoryBackend retry(inner, retry::RetryConfig{}, recorder.sleep());
  testing::DiagCapture capture(diag::Level::warn);
  // FlakyBackend does not define is_empty; the call arrives at len, which is why the error and the
  // warnings below name len.
  auto empty = block_on(retry.is_empty());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), MemoryError::io("flaky len"));
  // Three retries after the first call make four attempts. The last failure is returned without a
  // warning, hence three lines, with delays of 1000, 2000 and 4000.
  EXPECT_EQ(inner->attempts, 4);
  const auto lines = capture.take();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[2].find("memory backend len: retrying after 4000ms, attempt 3/3"), std::string::npos);

  auto once = std::make_shared<FlakyBackend>(100);
  // With zero retries the first error is final: one attempt and no warning. The capture is the
  // same one as above, so it must have been emptied by the earlier take().
  RetryMemoryBackend no_retries(once, retry::RetryConfig{0, 1000, 30000, true, true}, recorder.sleep());
  EXPECT_FALSE(block_on(no_retries.list()));
  EXPECT_EQ(once->attempts, 1);
  EXPECT_TRUE(capture.take().empty());
}

TEST(MemoryRetry, MissingIsNotAFailure) {
  auto inner = std::make_shared<FlakyBackend>(0);
  Recorder recorder;
  RetryMemoryBackend retry(inner, retry::RetryConfig{}, recorder.sleep());
  // An empty optional and a false are successful answers, so neither is retried: two calls make
  // two attempts.
  EXPECT_FALSE(block_on(retry.get("x"))->has_value());
  EXPECT_FALSE(*block_on(retry.remove("x")));
  EXPECT_EQ(inner->attempts, 2);
  EXPECT_TRUE(recorder.waits.empty());
}

TEST(MemoryRetry, WaitsOnTheRuntimeTimer) {
  auto inner = std::make_shared<FlakyBackend>(1);
  // No sleep function is passed, so the wrapper's own wait runs. Base and cap of 1 ms keep it
  // short; the test checks that the wait ends and the retry follows, not how long it takes.
  RetryMemoryBackend retry(inner, retry::RetryConfig{3, 1, 1, true, true});
  EXPECT_TRUE(block_on(retry.search_by_bands({"b"}, 3)));
  EXPECT_EQ(inner->attempts, 2);
}

}  // namespace
}  // namespace travik::memory::backends

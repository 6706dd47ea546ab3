// Back-off delays and the process's back-off environment.
#include "llm/decorators/backoff.h"

#include <algorithm>
#include <limits>
#include <random>

#include "base/retry/backoff.h"
#include "base/runtime/runtime.h"

namespace travik::llm::decorators {

namespace {

// Turns a failed attempt into a pause. The wait named by the error, if there is one, competes with
// the exponential value; the chosen figure is capped, then lengthened by a percentage drawn from
// the environment. Sums and products stick at kMaxMs instead of wrapping round to a tiny delay.
constexpr std::uint64_t kMaxMs = std::numeric_limits<std::uint64_t>::max();

// The test subtracts from the maximum because a + b could itself wrap before being compared.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kMaxMs - a ? kMaxMs : a + b; }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // Leaving early on zero also keeps b from being a zero divisor in the overflow test below.
  if (a == 0 || b == 0) return 0;
  return a > kMaxMs / b ? kMaxMs : a * b;
}

class ProcessBackoffEnv final : public BackoffEnv {
 public:
  std::uint32_t jitter_percent() override {
    // One engine per thread: concurrent calls share no state and take no lock.
    thread_local std::minstd_rand engine{std::random_device{}()};
    std::uniform_int_distribution<std::uint32_t> percent(0, kMaxJitterPercent);
    return percent(engine);
  }

  asio::awaitable<bool> sleep(Delay delay) override {
    // steady_clock counts nanoseconds in 64 signed bits; longer pauses are waited as the longest it holds.
    using Native = std::chrono::steady_clock::duration;
    constexpr auto kLongest = std::chrono::duration_cast<std::chrono::milliseconds>(Native::max()).count();
    // The comparison is made unsigned, before the cast, so a saturated delay cannot turn into a
    // negative wait.
    const auto ms =
        delay.count() > static_cast<std::uint64_t>(kLongest) ? kLongest : static_cast<std::int64_t>(delay.count());
    co_return co_await runtime::sleep_for(std::chrono::milliseconds(ms));
  }
};

}  // namespace

std::shared_ptr<BackoffEnv> default_backoff_env() {
  static const auto env = std::make_shared<ProcessBackoffEnv>();
  return env;
}

Delay apply_jitter(Delay delay, std::uint32_t percent) {
  const std::uint64_t ms = delay.count();
  // ms * percent / 100 without overflow: whole hundreds and the remainder apart.
  const std::uint64_t extra = saturating_add(saturating_mul(ms / 100, percent), (ms % 100) * percent / 100);
  return Delay(saturating_add(ms, extra));
}

Delay delay_for_attempt(const retry::RetryConfig& config, std::uint32_t attempt,
                        std::optional<std::uint64_t> retry_after_ms, BackoffEnv& env) {
  // A Retry-After of 0 still counts as present and gives no pause, rather than falling back to the
  // exponential value. With a cap of 1000, a Retry-After of 5000 becomes 1000 before jitter.
  const Delay capped(config.honor_retry_after && retry_after_ms ? std::min(*retry_after_ms, config.max_delay_ms)
                                                                : retry::capped_exponential_ms(config, attempt));
  return config.jitter ? apply_jitter(capped, env.jitter_percent()) : capped;
}

std::optional<std::uint64_t> retry_after_of(const TravikError& error) {
  if (const auto* limit = error.get_if<TravikError::RateLimit>()) return limit->retry_after_ms;
  if (const auto* http = error.get_if<ProviderHttpError>()) return http->retry_after_ms;
  return std::nullopt;
}

}  // namespace travik::llm::decorators

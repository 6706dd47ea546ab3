// Numbers read from environment variables, and the OTLP settings that take them: a bad number keeps the default.
#include "base/env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "telemetry/otlp/batch_processor.h"
#include "telemetry/otlp/otlp_exporter.h"

namespace travik {
namespace {

// Sets one variable for a scope (nullptr unsets it) and restores what was there.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    put(value);
  }
  ~EnvVar() { put(old_ ? old_->c_str() : nullptr); }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  void put(const char* value) {
    if (value) ::setenv(name_, value, 1);
    else ::unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> old_;
};

struct U64Case {
  const char* value;
  std::optional<std::uint64_t> expected;
};

TEST(EnvU64, ReadsNumbersAsStoullDidAndNulloptOtherwise) {
  const U64Case cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"-", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"0", 0},
      {"42", 42},
      {"18446744073709551615", 18446744073709551615ULL},
      {" 7", 7},
      {"12ms", 12},
  };
  for (const auto& c : cases) {
    const EnvVar var("TRAVIK_TEST_ENV_U64", c.value);
    EXPECT_EQ(env_u64("TRAVIK_TEST_ENV_U64"), c.expected) << (c.value ? c.value : "(unset)");
  }
}

TEST(EnvU64, OtlpSettingsKeepTheirDefaultsOnABadNumber) {
  {
    const EnvVar queue("OTEL_BSP_MAX_QUEUE_SIZE", "lots");
    const EnvVar delay("OTEL_BSP_SCHEDULE_DELAY", "250");
    const auto settings = telemetry::otlp::BatchSettings::from_env();
    EXPECT_EQ(settings.max_queue_size, telemetry::otlp::BatchSettings{}.max_queue_size);
    EXPECT_EQ(settings.schedule_delay, std::chrono::milliseconds(250));
  }
  {
    // The traces variable is the one read when it is set, even to no number; the general one is not consulted.
    const EnvVar traces("OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "soon");
    const EnvVar general("OTEL_EXPORTER_OTLP_TIMEOUT", "1500");
    EXPECT_EQ(telemetry::otlp::ExporterOptions::from_env().timeout, telemetry::otlp::ExporterOptions{}.timeout);
  }
  {
    const EnvVar traces("OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "");
    const EnvVar general("OTEL_EXPORTER_OTLP_TIMEOUT", "1500");
    EXPECT_EQ(telemetry::otlp::ExporterOptions::from_env().timeout, std::chrono::milliseconds(1500));
  }
}

}  // namespace
}  // namespace travik

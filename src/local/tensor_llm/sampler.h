#pragma once
// The engine's own sampler: greedy below a temperature of 1e-7, else nucleus sampling when a top-p is
// given, else sampling from the whole softmax at the temperature. Seeded with 42 for every generation, so
// equal inputs give equal outputs. Logits reach it unchanged (no penalties).

#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>

#include "base/result.h"

namespace travik::local::tensor_llm {

class Sampler {
 public:
  static constexpr double kDefaultTemperature = 0.7;
  static constexpr std::uint64_t kSeed = 42;

  Sampler(std::optional<double> temperature, std::optional<double> top_p);

  // The next token id; fails on an empty vector or when no logit is a number.
  Result<std::uint32_t, std::string> sample(std::span<const float> logits);

 private:
  double temperature_;
  std::optional<double> top_p_;
  std::mt19937_64 rng_{kSeed};
};

}  // namespace travik::local::tensor_llm

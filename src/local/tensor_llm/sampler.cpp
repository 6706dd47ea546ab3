#include "local/tensor_llm/sampler.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

namespace travik::local::tensor_llm {
namespace {

// A uniform draw in [0, 1) from the top 53 bits, the same on every platform.
double uniform(std::mt19937_64& rng) { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }

}  // namespace

Sampler::Sampler(std::optional<double> temperature, std::optional<double> top_p)
    : temperature_(temperature.value_or(kDefaultTemperature)), top_p_(top_p) {}

Result<std::uint32_t, std::string> Sampler::sample(std::span<const float> logits) {
  if (logits.empty()) return fail(std::string("empty logits"));
  std::size_t best = logits.size();
  for (std::size_t i = 0; i < logits.size(); ++i) {
    if (std::isnan(logits[i])) continue;
    if (best == logits.size() || logits[i] > logits[best]) best = i;
  }
  if (best == logits.size()) return fail(std::string("every logit is NaN"));
  if (temperature_ < 1e-7) return static_cast<std::uint32_t>(best);

  // Softmax of logits / temperature, shifted by the largest for stability; NaN logits get no weight.
  const double top = logits[best];
  std::vector<double> weights(logits.size());
  for (std::size_t i = 0; i < logits.size(); ++i) {
    weights[i] = std::isnan(logits[i]) ? 0.0 : std::exp((static_cast<double>(logits[i]) - top) / temperature_);
  }
  std::vector<std::uint32_t> order(logits.size());
  std::iota(order.begin(), order.end(), 0U);
  std::size_t keep = order.size();
  double total = std::accumulate(weights.begin(), weights.end(), 0.0);
  if (top_p_ && *top_p_ < 1.0) {
    // The smallest set of most likely tokens whose probability reaches top_p (at least one token).
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return weights[a] > weights[b]; });
    double mass = 0.0;
    keep = 0;
    while (keep < order.size()) {
      mass += weights[order[keep]];
      ++keep;
      if (mass >= *top_p_ * total) break;
    }
    total = mass;
  }
  double draw = uniform(rng_) * total;
  for (std::size_t k = 0; k < keep; ++k) {
    draw -= weights[order[k]];
    if (draw < 0.0) return order[k];
  }
  // Rounding left a sliver: the last token with weight.
  for (std::size_t k = keep; k-- > 0;) {
    if (weights[order[k]] > 0.0) return order[k];
  }
  return static_cast<std::uint32_t>(best);
}

}  // namespace travik::local::tensor_llm

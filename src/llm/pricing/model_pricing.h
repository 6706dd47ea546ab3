#pragma once
// The price record of the pricing registry, in US dollars.

#include <optional>

namespace travik::llm::pricing {

struct ModelPricing {
  double input_per_million = 0.0;    // per 1 000 000 input tokens
  double output_per_million = 0.0;   // per 1 000 000 output tokens
  std::optional<double> per_image;   // per generated image
  std::optional<double> per_second;  // per second of audio or video

  bool operator==(const ModelPricing&) const = default;
};

}  // namespace travik::llm::pricing

#pragma once
// The pricing catalogue fetcher: refreshes the pricing registry from a hosted catalogue, in bulk or one
// model at a time. Each call builds its own HTTP client, sends one GET and registers what it read;
// nothing is registered unless the whole document was read, and nothing is retried.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record_fwd.h"
#include "llm/error.h"
#include "llm/pricing/model_pricing.h"

namespace travik::llm::pricing {

// The hosted catalogue. The host is a placeholder of this project and is not live.
inline constexpr std::string_view kDefaultPricingUrl = "https://pricing.travik.dev/api/pricing.json";
inline constexpr std::string_view kDefaultModelPricingUrlBase = "https://pricing.travik.dev/api/pricing/model/";

// One model's prices as the catalogue writes them.
struct PricingEntry {
  double input_per_million = 0.0;
  double output_per_million = 0.0;
  std::optional<double> per_image;
  std::optional<double> per_second;

  ModelPricing to_pricing() const { return {input_per_million, output_per_million, per_image, per_second}; }
  static const json::RecordSpec& json_spec();
};

// The bulk catalogue: {"models": {model id: PricingEntry}}; other keys are ignored.
struct PricingFile {
  std::map<std::string, PricingEntry> models;
  static const json::RecordSpec& json_spec();
};

// The entry's prices for `model_id`. A price that is negative or not finite fails with the InvalidResponse
// completion kind: it would make every cost computed from it negative or infinite.
[[nodiscard]] LlmResult<ModelPricing> checked_pricing(std::string_view model_id, const PricingEntry& entry);

// Largest catalogue document read; a larger one fails with the Request kind before it fills memory.
inline constexpr std::uint64_t kMaxPricingBodyBytes = std::uint64_t{64} << 20;

// Fetches the catalogue at `url` and registers every entry; returns how many entries it held.
asio::awaitable<LlmResult<std::uint64_t>> refresh_default_with_url(std::string url);
asio::awaitable<LlmResult<std::uint64_t>> refresh_default();

// Fetches one model's prices from `url_base` + the model id and registers them under `model_id`.
// None when the service answers 404. The id is percent-encoded into one path segment, so it cannot
// add segments or a query to the URL.
asio::awaitable<LlmResult<std::optional<ModelPricing>>> fetch_one_default_with_url_base(std::string url_base,
                                                                                        std::string model_id);
asio::awaitable<LlmResult<std::optional<ModelPricing>>> fetch_one_default(std::string model_id);

// RFC 3986 unreserved characters (ALPHA, DIGIT, "-", ".", "_", "~") kept, every other byte as %XX;
// the dot segments "." and ".." are encoded whole.
std::string percent_encode_path_segment(std::string_view text);

}  // namespace travik::llm::pricing

// Fetching the pricing catalogue into the registry.
#include "llm/pricing/catalogue.h"

#include <fmt/format.h>

#include <cmath>
#include <vector>

#include "base/json/record.h"
#include "llm/pricing/registry.h"
#include "net/http/default_http_client.h"
#include "net/url/percent.h"
#include "net/url/redacted_url.h"

namespace travik::llm::pricing {

// Built on the first call and shared by every later read, as the static local is initialised once.
const json::RecordSpec& PricingEntry::json_spec() {
  static const json::RecordSpec spec("struct PricingEntry",
                                     {
                                         json::field<&PricingEntry::input_per_million>("input_per_million"),
                                         json::field<&PricingEntry::output_per_million>("output_per_million"),
                                         json::field<&PricingEntry::per_image>("per_image"),
                                         json::field<&PricingEntry::per_second>("per_second"),
                                     });
  return spec;
}

const json::RecordSpec& PricingFile::json_spec() {
  static const json::RecordSpec spec("struct PricingFile", {json::field<&PricingFile::models>("models")});
  return spec;
}

namespace {

// Keeps the status beside the body because the two callers judge it differently: a 404 is an error
// for the bulk refresh but an empty result for a single model.
struct Fetched {
  std::uint16_t status = 0;
  std::string body;
};

// One GET with a fresh client of the default time-outs (60 s request, 10 s connect) and the catalogue's
// body cap.
asio::awaitable<LlmResult<Fetched>> get(std::string url) {
  net::http::HttpClientConfig config;
  // Set before the client is built, since the client takes its limits from this config.
  config.max_body_bytes = kMaxPricingBodyBytes;
  auto client = net::http::DefaultHttpClient::with_config(std::move(config));
  if (!client) co_return fail(std::move(client.error()));
  net::http::HttpRequest request;
  request.url = std::move(url);
  auto response = co_await (*client)->send(std::move(request));
  if (!response) co_return fail(std::move(response.error()));
  // Any status the server answers with counts as success here; callers must check it before they
  // parse the body.
  co_return Fetched{response->status, std::move(response->body)};
}

// The URL goes through redacted_url before it enters the message, so build status errors here
// rather than formatting the raw URL.
TravikError bad_status(std::string_view url, std::uint16_t status) {
  return TravikError::completion(CompletionErrorKind::invalid_response(
      fmt::format("pricing fetch from {} returned HTTP {}", net::url::redacted_url(url), status)));
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// NaN fails both comparisons, so it is refused too.
bool is_valid_price(double value) { return std::isfinite(value) && value >= 0.0; }

}  // namespace

// Checks the prices in table order and reports the first bad one. The two token prices are plain
// doubles, so they are always checked; an absent per_image or per_second is skipped. Zero passes.
// With per_second = -0.5 the text reads "pricing for m has per_second -0.5; ...".
LlmResult<ModelPricing> checked_pricing(std::string_view model_id, const PricingEntry& entry) {
  const std::pair<const char*, std::optional<double>> prices[] = {
      {"input_per_million", entry.input_per_million},
      {"output_per_million", entry.output_per_million},
      {"per_image", entry.per_image},
      {"per_second", entry.per_second},
  };
  for (const auto& [field, price] : prices) {
    if (!price || is_valid_price(*price)) continue;
    return fail(TravikError::completion(CompletionErrorKind::invalid_response(
        fmt::format("pricing for {} has {} {}; a price must be finite and not negative", model_id, field, *price))));
  }
  return entry.to_pricing();
}

asio::awaitable<LlmResult<std::uint64_t>> refresh_default_with_url(std::string url) {
  // The URL is copied, not moved, because bad_status below still needs it.
  auto fetched = co_await get(url);
  if (!fetched) co_return fail(std::move(fetched.error()));
  if (!is_success(fetched->status)) co_return fail(bad_status(url, fetched->status));
  auto file = json::from_json_text<PricingFile>(fetched->body);
  if (!file) co_return fail(TravikError::serialization(file.error().display()));
  // Registered only after the whole document was read and checked, with no suspension in between: a
  // cancelled or failed refresh registers all of its entries or none.
  std::vector<std::pair<const std::string*, ModelPricing>> checked;
  // The pointers refer to keys inside file->models, so that map must stay alive and unchanged
  // until the registering loop is done.
  checked.reserve(file->models.size());
  for (const auto& [model_id, entry] : file->models) {
    auto pricing = checked_pricing(model_id, entry);
    // One bad price refuses the whole catalogue, including the entries that already passed.
    if (!pricing) co_return fail(std::move(pricing.error()));
    checked.emplace_back(&model_id, *pricing);
  }
  // Ids that normalise to the same key overwrite each other, and the last in map order wins:
  // "gpt-4o" and then "gpt-4o-2024-08-06" both write "gpt-4o".
  for (const auto& [model_id, pricing] : checked) register_pricing(*model_id, pricing);
  // Counts the document's entries, not distinct registry keys; the pair above counts as two.
  co_return file->models.size();
}

asio::awaitable<LlmResult<std::uint64_t>> refresh_default() {
  co_return co_await refresh_default_with_url(std::string(kDefaultPricingUrl));
}

asio::awaitable<LlmResult<std::optional<ModelPricing>>> fetch_one_default_with_url_base(std::string url_base,
                                                                                        std::string model_id) {
  // No separator is added, so url_base must already end in "/", as the default base does.
  std::string url = url_base + percent_encode_path_segment(model_id);
  auto fetched = co_await get(url);
  if (!fetched) co_return fail(std::move(fetched.error()));
  // Must come before the general status check, which would turn a 404 into an error. The registry
  // is left alone, so a price already held for the model stays.
  if (fetched->status == 404) co_return std::optional<ModelPricing>();
  if (!is_success(fetched->status)) co_return fail(bad_status(url, fetched->status));
  auto entry = json::from_json_text<PricingEntry>(fetched->body);
  if (!entry) co_return fail(TravikError::serialization(entry.error().display()));
  auto pricing = checked_pricing(model_id, *entry);
  if (!pricing) co_return fail(std::move(pricing.error()));
  // The request used the full id, but registering normalises it: fetching "openai/gpt-4o" sets the
  // price under "gpt-4o".
  register_pricing(model_id, *pricing);
  co_return std::optional<ModelPricing>(*pricing);
}

asio::awaitable<LlmResult<std::optional<ModelPricing>>> fetch_one_default(std::string model_id) {
  co_return co_await fetch_one_default_with_url_base(std::string(kDefaultModelPricingUrlBase), std::move(model_id));
}

std::string percent_encode_path_segment(std::string_view text) {
  // "." and ".." are dot segments that URL normalisation would resolve: encode their dots too.
  if (text == "." || text == "..") return text.size() == 1 ? "%2E" : "%2E%2E";
  return net::url::percent_encode(text);
}

}  // namespace travik::llm::pricing

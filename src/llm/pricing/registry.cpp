// The pricing registry, its key normalisation and the built-in prices.
#include "llm/pricing/registry.h"

#include <mutex>
#include <shared_mutex>

#include "base/unicode_case.h"

namespace travik::llm::pricing {

namespace {

// True for empty text as well; the caller asks for at least eight bytes first.
bool all_ascii_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "-YYYY-MM-DD" at the very end (11 ASCII bytes).
bool ends_with_dash_date(std::string_view text) {
  if (text.size() < 11) return false;
  std::string_view tail = text.substr(text.size() - 11);
  // A "d" stands for any digit and "-" for itself. Only the shape is checked, so "-2024-99-99"
  // matches too.
  static constexpr std::string_view kShape = "-dddd-dd-dd";
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == '-' ? tail[i] != '-' : !is_digit(tail[i])) return false;
  }
  return true;
}

// Any mix of digits, dots and colons passes, in any order. Empty text is refused, so an id ending
// in a bare "-v" keeps it.
bool is_version_text(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_digit(c) && c != '.' && c != ':') return false;
  }
  return true;
}

// Hold the lock for every access to prices, shared to read and exclusive to write.
struct Registry {
  std::shared_mutex lock;
  std::unordered_map<std::string, ModelPricing> prices = builtin_pricing();
};

Registry& registry() {
  static Registry instance;  // one-time, race-free initialisation
  return instance;
}

}  // namespace

// The order matters: the date is cut first so that a version in front of it becomes the tail.
// "Org/Model-v2-20250101" becomes "model-v2-20250101", then "model-v2", then "model".
std::string normalize_model_id(std::string_view model_id) {
  std::string key = to_lower_unicode(model_id);
  if (auto slash = key.rfind('/'); slash != std::string::npos) key.erase(0, slash + 1);

  auto dash = key.rfind('-');
  // Eight digits is the least taken for a date, so "-20250514" goes while a short numeric tail
  // such as "-001" stays. In a dashed date the last part has only two digits, which leaves it to
  // the branch below.
  if (dash != std::string::npos && key.size() - dash - 1 >= 8 &&
      all_ascii_digits(std::string_view(key).substr(dash + 1))) {
    key.erase(dash);
  } else if (ends_with_dash_date(key)) {
    key.erase(key.size() - 11);
  }

  // The text after the last "-v" must be a version as a whole: "llama-3.3-70b-versatile" is kept,
  // since "ersatile" is not one.
  if (auto version = key.rfind("-v");
      version != std::string::npos && is_version_text(std::string_view(key).substr(version + 2))) {
    key.erase(version);
  }
  return key;
}

std::optional<ModelPricing> lookup_pricing(std::string_view model_id) {
  std::string key = normalize_model_id(model_id);
  Registry& r = registry();
  std::shared_lock guard(r.lock);
  auto found = r.prices.find(key);
  if (found == r.prices.end()) return std::nullopt;
  // Returned as a copy, so the caller holds nothing that points into the map once the lock is
  // released.
  return found->second;
}

void register_pricing(std::string_view model_id, const ModelPricing& pricing) {
  std::string key = normalize_model_id(model_id);
  Registry& r = registry();
  std::unique_lock guard(r.lock);
  // Replaces an existing entry whole, built-in ones included: an optional price missing from the
  // new record is gone.
  r.prices.insert_or_assign(std::move(key), pricing);
}

std::optional<ModelPricing> pricing_of_listed(const ListedPrices& listed) {
  // Tests presence, not value, so a listed price of zero still yields a record.
  if (!listed.input_per_million && !listed.output_per_million && !listed.per_image && !listed.per_second) {
    return std::nullopt;
  }
  return ModelPricing{listed.input_per_million.value_or(0.0), listed.output_per_million.value_or(0.0), listed.per_image,
                      listed.per_second};
}

// These keys go into the map without normalize_model_id, so each row must already be in canonical
// form; a key with capitals or a date would never be found.
std::unordered_map<std::string, ModelPricing> builtin_pricing() {
  static constexpr struct {
    const char* key;
    double input;
    double output;
  } kBuiltin[] = {
      {"claude-haiku-4", 0.80, 4.00},
      {"claude-opus-4", 15.00, 75.00},
      {"claude-sonnet-4", 3.00, 15.00},
      {"command-a", 2.50, 10.00},
      {"deepseek-chat", 0.27, 1.10},
      {"gemini-2.5-flash", 0.15, 0.60},
      {"gemini-2.5-pro", 1.25, 10.00},
      {"gpt-4.1", 2.00, 8.00},
      {"gpt-4.1-mini", 0.40, 1.60},
      {"gpt-4.1-nano", 0.10, 0.40},
      {"gpt-4o", 2.50, 10.00},
      {"gpt-4o-mini", 0.15, 0.60},
      {"grok-3", 3.00, 15.00},
      {"llama-3.3-70b-instruct-turbo", 0.88, 0.88},
      {"llama-3.3-70b-versatile", 0.59, 0.79},
      {"mistral-large-latest", 2.00, 6.00},
      {"o3", 10.00, 40.00},
      {"o4-mini", 1.10, 4.40},
      {"sonar-pro", 3.00, 15.00},
  };
  std::unordered_map<std::string, ModelPricing> prices;
  prices.reserve(std::size(kBuiltin));
  for (const auto& row : kBuiltin) prices.emplace(row.key, ModelPricing{row.input, row.output, {}, {}});
  return prices;
}

double completion_cost(const ModelPricing& pricing, std::uint32_t prompt_tokens, std::uint32_t completion_tokens) {
  return pricing.input_per_million * prompt_tokens / 1000000.0 +
         pricing.output_per_million * completion_tokens / 1000000.0;
}

// None means the price is unknown, which differs from a cost of 0.0 for zero images.
std::optional<double> image_cost(const ModelPricing& pricing, std::uint32_t image_count) {
  if (!pricing.per_image) return std::nullopt;
  return *pricing.per_image * static_cast<double>(image_count);
}

std::optional<double> duration_cost(const ModelPricing& pricing, double seconds) {
  if (!pricing.per_second) return std::nullopt;
  return *pricing.per_second * seconds;
}

}  // namespace travik::llm::pricing

#pragma once
// The process-wide pricing registry: canonical model key -> ModelPricing.
//
// Seeded from a small built-in table on first use; entries are added or replaced, never removed.
// Thread-safe: lookups share a reader lock, registrations take it exclusively; keys are normalised
// before the lock is taken.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "llm/pricing/model_pricing.h"
#include "llm/provider_info.h"

namespace travik::llm::pricing {

// Canonical key of a model id: Unicode lower-case, the part after the last "/", without a trailing
// "-YYYYMMDD…" or "-YYYY-MM-DD" date and without a "-v1.2:3" style version suffix.
std::string normalize_model_id(std::string_view model_id);

std::optional<ModelPricing> lookup_pricing(std::string_view model_id);
void register_pricing(std::string_view model_id, const ModelPricing& pricing);

// The registry's pricing of the prices a provider lists for a model: none when no price is listed; a model
// priced only per image or per second gets zero token prices.
std::optional<ModelPricing> pricing_of_listed(const ListedPrices& listed);

// The registry's initial content.
std::unordered_map<std::string, ModelPricing> builtin_pricing();

// Cost of a chat completion from its token counts.
double completion_cost(const ModelPricing& pricing, std::uint32_t prompt_tokens, std::uint32_t completion_tokens);
// per_image x count and per_second x seconds; none without that price.
std::optional<double> image_cost(const ModelPricing& pricing, std::uint32_t image_count);
std::optional<double> duration_cost(const ModelPricing& pricing, double seconds);

}  // namespace travik::llm::pricing

/*
 * Converts ProviderId to and from text. The enum value is the index into both name tables, so each
 * must keep the enum's order and length. Reading scans the wire names, and parse_provider_id turns
 * a miss into a JSON error that lists the accepted names.
 */
#include "llm/provider_id.h"

namespace travik::llm {

namespace {
constexpr std::string_view kVariantNames[] = {"OpenAi", "OpenAiCompat", "Azure", "Anthropic",
                                              "Gemini", "Responses",    "Fal"};
}  // namespace

std::string_view provider_id_name(ProviderId id) { return kProviderIdNames[static_cast<std::size_t>(id)]; }

std::string_view provider_id_variant_name(ProviderId id) { return kVariantNames[static_cast<std::size_t>(id)]; }

std::optional<ProviderId> provider_id_from_name(std::string_view name) {
  for (std::size_t k = 0; k < kProviderIdCount; ++k) {
    if (kProviderIdNames[k] == name) return static_cast<ProviderId>(k);
  }
  return std::nullopt;
}

Result<ProviderId, json::JsonError> parse_provider_id(std::string_view name) {
  if (auto id = provider_id_from_name(name)) return *id;
  return fail(json::unknown_variant(name, kProviderIdNames, kProviderIdCount));
}

}  // namespace travik::llm

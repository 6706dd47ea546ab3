#pragma once
// ProviderId: the provider dialect a provider-specific value belongs to (the owner of a provider-held file,
// the one target of a raw tool-result override). Not the list of supported providers: the API-key table
// (providers/common/provider_keys.h) names those.

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/json/error.h"
#include "base/json/record.h"
#include "base/result.h"

namespace travik::llm {

// The variant order is the wire contract (variant index 0 to 6).
enum class ProviderId { OpenAi, OpenAiCompat, Azure, Anthropic, Gemini, Responses, Fal };

inline constexpr std::string_view kProviderIdNames[] = {"openai", "openai_compat", "azure", "anthropic",
                                                        "gemini", "responses",     "fal"};
inline constexpr std::size_t kProviderIdCount = std::size(kProviderIdNames);

// The wire name ("openai_compat"): the JSON form and the only text form read.
std::string_view provider_id_name(ProviderId id);
// The debug form ("OpenAiCompat").
std::string_view provider_id_variant_name(ProviderId id);
// Exact, case-sensitive match of a wire name.
std::optional<ProviderId> provider_id_from_name(std::string_view name);
// The same match, failing as the JSON reader does for a name outside the list: "unknown variant `x`,
// expected one of `openai`, `openai_compat`, ...".
[[nodiscard]] Result<ProviderId, json::JsonError> parse_provider_id(std::string_view name);

}  // namespace travik::llm

namespace travik::json {
template <>
struct EnumNames<llm::ProviderId> {
  static constexpr auto& names = llm::kProviderIdNames;
};
}  // namespace travik::json

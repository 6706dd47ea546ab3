/*
 * Passes a provider's explicit key option, or none, to the token layer, which settles the key or
 * the error.
 */
#include "llm/providers/api_key.h"

#include <optional>

#include "llm/tokens/provider_keys.h"

namespace travik::llm::providers {

LlmResult<std::string> resolve_api_key(std::string_view provider, const ProviderOptions& options) {
  std::optional<std::string_view> explicit_key;
  if (options.api_key) explicit_key = *options.api_key;
  return tokens::resolve_api_key(provider, explicit_key);
}

}  // namespace travik::llm::providers

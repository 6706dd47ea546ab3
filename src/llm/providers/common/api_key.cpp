/*
 * Passes the options' key, or nullopt when it is unset, to the overload that makes the choice; the
 * view borrows from `options` during the call.
 */
#include "llm/providers/common/api_key.h"

#include <optional>

#include "llm/providers/common/provider_keys.h"

namespace travik::llm::providers {

LlmResult<std::string> resolve_api_key(std::string_view provider, const ProviderOptions& options) {
  std::optional<std::string_view> explicit_key;
  if (options.api_key) explicit_key = *options.api_key;
  return resolve_api_key(provider, explicit_key);  // the key-variable overload (provider_keys.h)
}

}  // namespace travik::llm::providers

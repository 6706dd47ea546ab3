/*
 * Tries the caller's key and then the provider's variable, and turns each way of ending up without
 * a key into an Auth error.
 */
#include "llm/providers/common/provider_keys.h"

#include <fmt/format.h>

#include "base/env.h"
#include "base/utf8.h"

namespace travik::llm::providers {

LlmResult<std::string> resolve_api_key(std::string_view provider, std::optional<std::string_view> explicit_key) {
  if (explicit_key && !explicit_key->empty()) return std::string(*explicit_key);
  const auto variable = env_var_for_provider(provider);
  if (!variable) {
    return fail(TravikError::auth(fmt::format(
        "no API key for {}: pass api_key in options (no known environment variable for this provider)", provider)));
  }
  auto value = env_value(*variable);
  // Unset, empty and invalid UTF-8 values all fall through to the same error, which names the
  // variable and leaves its value out.
  if (value && !value->empty() && valid_utf8(*value)) return std::move(*value);
  return fail(TravikError::auth(fmt::format(
      "no API key for {}: set the {} environment variable or pass api_key in options", provider, *variable)));
}

}  // namespace travik::llm::providers

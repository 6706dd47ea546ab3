/*
 * Picks the API key for a provider: a non-empty explicit key wins, then the provider's environment
 * variable, and otherwise an auth error tells the user what to set.
 */
#include "llm/tokens/provider_keys.h"

#include <fmt/format.h>

#include <cstdlib>

#include "base/utf8.h"

namespace travik::llm::tokens {

LlmResult<std::string> resolve_api_key(std::string_view provider, std::optional<std::string_view> explicit_key) {
  if (explicit_key && !explicit_key->empty()) return std::string(*explicit_key);
  const auto variable = env_var_for_provider(provider);
  if (!variable) {
    return fail(TravikError::auth(
        fmt::format("no API key for {}: pass api_key in options (no known environment variable for this provider)",
                    provider)));
  }
  // getenv needs a null-terminated name, hence the temporary string.
  const char* value = std::getenv(std::string(*variable).c_str());
  // A variable that is set but empty or not valid UTF-8 counts as unset.
  if (value != nullptr && *value != '\0' && valid_utf8(value)) return std::string(value);
  return fail(TravikError::auth(
      fmt::format("no API key for {}: set the {} environment variable or pass api_key in options", provider,
                  *variable)));
}

}  // namespace travik::llm::tokens

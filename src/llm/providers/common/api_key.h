#pragma once
// The API key of every remote provider: the options' non-empty `api_key`, else the provider's key variable
// (env_var_for_provider) when it is set, valid UTF-8 and not empty. Read from the environment on each call.

#include <string>
#include <string_view>

#include "llm/error.h"
#include "llm/providers/common/provider_options.h"

namespace travik::llm::providers {

// Fails with the Auth kind, naming the provider and the variable to set, or saying that the provider has
// no known variable. The key never appears in an error text.
[[nodiscard]] LlmResult<std::string> resolve_api_key(std::string_view provider, const ProviderOptions& options);

}  // namespace travik::llm::providers

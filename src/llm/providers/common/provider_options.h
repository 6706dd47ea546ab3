#pragma once
// The options every remote provider is built from: an API key, a model id and a base URL, each optional.
// Records only: which fields a provider honours is each provider's own rule, and nothing here is checked.

#include <optional>
#include <string>

namespace travik::llm::providers {

struct ProviderOptions {
  std::optional<std::string> api_key;  // an empty key counts as absent when the key is resolved
  std::optional<std::string> model;
  std::optional<std::string> base_url;
};

// Bedrock's options: the region its endpoint is built from, then the common three.
struct BedrockOptions {
  std::string region;
  std::optional<std::string> api_key;
  std::optional<std::string> model;
  std::optional<std::string> base_url;
};

// Azure OpenAI's options: the resource and deployment the endpoint is built from, then the key, a base URL
// standing in for the resource's host (gateways, tests), the API version and a model the provider ignores
// (the deployment selects the model).
struct AzureOptions {
  std::string resource_name;
  std::string deployment_name;
  std::optional<std::string> api_key;
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  std::optional<std::string> api_version;
};

}  // namespace travik::llm::providers

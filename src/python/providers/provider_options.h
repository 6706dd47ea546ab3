#pragma once
// The Python option classes the provider factories read: ProviderOptions, AzureOptions, BedrockOptions and
// FalOptions (with its FalLlmEndpointKind). Each object holds its record by value; factories copy it.

#include <nanobind/nanobind.h>

#include <optional>
#include <string>

#include "llm/providers/common/provider_options.h"

namespace travik::python::providers {

// fal's LLM endpoint families, in declaration order (the member's value is its index).
enum class FalLlmEndpointKind { OpenAiChat, OpenAiResponses, OpenAiEmbeddings, OpenRouter, AnyLlm };

// The options of the fal provider; kept here until that provider lands and takes them.
struct FalOptions {
  std::optional<std::string> api_key;
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  std::optional<FalLlmEndpointKind> endpoint;
  bool enterprise = false;
  bool auto_route_modality = true;
};

struct PyProviderOptions {
  llm::providers::ProviderOptions record;
};
struct PyAzureOptions {
  llm::providers::AzureOptions record;
};
struct PyBedrockOptions {
  llm::providers::BedrockOptions record;
};
struct PyFalOptions {
  FalOptions record;
};
struct PyFalLlmEndpointKind {
  FalLlmEndpointKind value;
};

// A copy of the options argument `name`: None (where allowed) gives the all-absent record; any other object
// must be an instance of the class (TypeError "argument 'options': ...").
llm::providers::ProviderOptions provider_options_arg(nanobind::handle value, const char* name);
llm::providers::AzureOptions azure_options_arg(nanobind::handle value, const char* name);
llm::providers::BedrockOptions bedrock_options_arg(nanobind::handle value, const char* name);
FalOptions fal_options_arg(nanobind::handle value, const char* name);

void register_provider_options(nanobind::module_& m);

}  // namespace travik::python::providers

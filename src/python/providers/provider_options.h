#pragma once
// The Python option classes the provider factories read: ProviderOptions, AzureOptions, BedrockOptions and
// FalOptions (with its FalLlmEndpointKind). Each object holds its record by value; factories copy it.

#include <nanobind/nanobind.h>

#include <optional>
#include <string>

#include "compute/fal/fal_options.h"
#include "llm/providers/common/provider_options.h"

namespace travik::python::providers {

// The fal provider's options and endpoint families are its own records.
using FalLlmEndpointKind = travik::compute::fal::FalLlmEndpointKind;
using FalOptions = travik::compute::fal::FalOptions;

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

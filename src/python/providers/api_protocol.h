#pragma once
// The Python ApiProtocol: how a custom provider reaches its backend for completions, either the OpenAI
// wire protocol with a configuration (its own deep copy) or host dispatch. Immutable.

#include <nanobind/nanobind.h>

#include <optional>

#include "llm/providers/openai_compat/openai_compat_config.h"

namespace travik::python::providers {

struct PyApiProtocol {
  std::optional<llm::providers::OpenAiCompatConfig> openai;  // none: host dispatch ("custom")
};

// The ApiProtocol argument `name` (TypeError naming it otherwise).
const PyApiProtocol& api_protocol_arg(nanobind::handle value, const char* name);

void register_api_protocol(nanobind::module_& m);

}  // namespace travik::python::providers

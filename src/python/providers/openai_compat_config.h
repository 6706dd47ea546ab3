#pragma once
// The Python OpenAiCompatConfig and AuthMethod. A configuration object holds one immutable record; every
// consumer (the compatible provider and embedding classes, the openai_compat factory, ApiProtocol) takes a
// deep copy through openai_compat_config_arg and never refers to the object again.

#include <nanobind/nanobind.h>

#include "llm/providers/openai_compat/openai_compat_config.h"

namespace travik::python::providers {

struct PyOpenAiCompatConfig {
  llm::providers::OpenAiCompatConfig record;
};

struct PyAuthMethod {
  llm::providers::AuthMethod::Kind kind;
};

// A copy of the record of the OpenAiCompatConfig argument `name` (TypeError naming it otherwise).
llm::providers::OpenAiCompatConfig openai_compat_config_arg(nanobind::handle value, const char* name);

// A new OpenAiCompatConfig object holding `record`.
nanobind::object make_openai_compat_config(llm::providers::OpenAiCompatConfig record);

void register_openai_compat_config(nanobind::module_& m);

}  // namespace travik::python::providers

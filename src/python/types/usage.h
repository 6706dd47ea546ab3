#pragma once
// Python wrappers of token usage and request timing; other families build them with nb::cast.

#include "llm/usage.h"

namespace travik::python::types {

struct PyTokenUsage {
  llm::TokenUsage record;
};

struct PyRequestTiming {
  llm::RequestTiming record;
};

}  // namespace travik::python::types

#pragma once
// Python wrappers of token usage and request timing; other families build them with nb::cast or bridge::to_py.

#include "llm/usage.h"
#include "python/bridge/py_of.h"

namespace travik::python::types {

struct PyTokenUsage {
  llm::TokenUsage record;
};

struct PyRequestTiming {
  llm::RequestTiming record;
};

}  // namespace travik::python::types

namespace travik::python::bridge {
template <>
struct PyOf<llm::TokenUsage> {
  using type = types::PyTokenUsage;
};
template <>
struct PyOf<llm::RequestTiming> {
  using type = types::PyRequestTiming;
};
}  // namespace travik::python::bridge

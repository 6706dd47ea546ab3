#pragma once
// Python wrappers of finish reasons and response formats; other families build them with nb::cast or bridge::to_py.

#include "llm/finish_reason.h"
#include "llm/response_format.h"
#include "python/bridge/py_of.h"

namespace travik::python::types {

struct PyFinishReason {
  llm::FinishReason record;
};

struct PyResponseFormat {
  llm::ResponseFormat record;
};

}  // namespace travik::python::types

namespace travik::python::bridge {
template <>
struct PyOf<llm::FinishReason> {
  using type = types::PyFinishReason;
};
template <>
struct PyOf<llm::ResponseFormat> {
  using type = types::PyResponseFormat;
};
}  // namespace travik::python::bridge

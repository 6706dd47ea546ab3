#pragma once
// The Python object of completion responses, and the conversions the completion-model bindings use: a finished
// call becomes a CompletionResponse object, and what Python code returns in place of a model is read back into
// a record. Each object holds its record by value; every conversion copies. Interpreter lock held throughout;
// failures raise (nb::python_error) unless a Result is returned.

#include <nanobind/nanobind.h>

#include "base/json/error.h"
#include "base/result.h"
#include "llm/completion.h"
#include "python/bridge/py_of.h"

namespace travik::python::types {

struct PyCompletionResponse {
  llm::CompletionResponse record;
};

// A new CompletionResponse object holding the response, moved or copied straight into place.
nanobind::object completion_response_to_py(llm::CompletionResponse&& response);
nanobind::object completion_response_to_py(const llm::CompletionResponse& response);
// The response held by a CompletionResponse object (or an instance of a subclass), or nullptr for any other
// object. Bridges test this first and read anything else with completion_response_from_py.
const llm::CompletionResponse* completion_response_of(nanobind::handle object);
// A response read from a dict, another Mapping or a dataclass instance; only "model" is required. The error
// text is the reader's (python/convert/py_decoder.h); a CompletionResponse object is not a mapping and is
// refused like any other.
Result<llm::CompletionResponse, json::JsonError> completion_response_from_py(nanobind::handle value);

}  // namespace travik::python::types

namespace travik::python::bridge {

template <>
struct PyOf<llm::CompletionResponse> {
  using type = types::PyCompletionResponse;
};

}  // namespace travik::python::bridge

#pragma once
// The Python object of completion requests (the plain dict form handed to user code is in
// types/completion_dicts.h). It holds its record by value; every conversion copies.

#include "llm/completion.h"
#include "python/bridge/py_of.h"

namespace travik::python::types {

struct PyCompletionRequest {
  llm::CompletionRequest record;
};

}  // namespace travik::python::types

namespace travik::python::bridge {

template <>
struct PyOf<llm::CompletionRequest> {
  using type = types::PyCompletionRequest;
};

}  // namespace travik::python::bridge

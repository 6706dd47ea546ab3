#pragma once
// The Python objects of tool definitions, tool calls, tool outputs and payloads, and the conversion other
// families use to hand tool calls to user code. Each object holds its record by value; every conversion
// copies. Interpreter lock held throughout; failures raise (nb::python_error).

#include <nanobind/nanobind.h>

#include <vector>

#include "llm/tool.h"
#include "python/bridge/py_of.h"

namespace travik::python::types {

struct PyToolCall {
  llm::ToolCall record;
};
struct PyToolDefinition {
  llm::ToolDefinition record;
};
struct PyToolOutput {
  llm::ToolOutput record;
};
struct PyLlmPayload {
  llm::LlmPayload record;
};

// Sets dict["tool_calls"] to a list of {"id", "name", "arguments"} dicts (an empty list when there are none).
void insert_tool_calls_py(nanobind::dict dict, const std::vector<llm::ToolCall>& calls);

}  // namespace travik::python::types

namespace travik::python::bridge {

template <>
struct PyOf<llm::ToolCall> {
  using type = types::PyToolCall;
};
template <>
struct PyOf<llm::ToolDefinition> {
  using type = types::PyToolDefinition;
};
template <>
struct PyOf<llm::ToolOutput> {
  using type = types::PyToolOutput;
};
template <>
struct PyOf<llm::LlmPayload> {
  using type = types::PyLlmPayload;
};

}  // namespace travik::python::bridge

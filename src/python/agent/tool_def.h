#pragma once
// ToolDef: one Python tool for the agent loop (name, description, JSON-schema parameters, a handler and
// the exit flag), and the native tool each run makes from it. Interpreter lock held unless said otherwise;
// failures raise (nb::python_error).

#include <nanobind/nanobind.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json/boxed_json.h"
#include "llm/agent/tool.h"
#include "python/bridge/async_bridge.h"

namespace travik::python::agent {

struct PyToolDef {
  std::string name;
  std::string description;
  BoxedJson parameters;
  nanobind::object handler;  // any object; called with the arguments dict when the tool runs
  bool is_exit = false;
};

// The `tools` argument of the run functions: any sequence but a str, of ToolDef objects, copied (a sequence
// may make its items as they are read, so nothing else keeps them).
std::vector<PyToolDef> tool_defs_arg(nanobind::handle tools, const char* argument);

// One native tool per ToolDef, in order, bound to `caller`, whose loop runs coroutine handlers.
std::vector<std::shared_ptr<llm::agent::Tool>> tool_adapters(const std::vector<PyToolDef>& tools,
                                                             const bridge::CallerLoop& caller);

// A new ToolDef without a handler, for a request's tool definition shown to Python code.
nanobind::object tool_def_from_definition(const llm::ToolDefinition& definition);

}  // namespace travik::python::agent

#pragma once
// The Python classes over the agent loop's records: AgentConfig (a run's settings, without tools),
// AgentEvent (one event as the callback sees it) and AgentResult (a finished run). Each holds the record
// by value; getters copy out.

#include "llm/agent/agent.h"
#include "python/bridge/py_of.h"

namespace travik::python::agent {

struct PyAgentConfig {
  llm::agent::AgentConfig record;  // `tools` stays empty: tools are passed to the run separately
};
struct PyAgentEvent {
  llm::agent::AgentEvent record;
};
struct PyAgentResult {
  llm::agent::AgentResult record;
};

}  // namespace travik::python::agent

namespace travik::python::bridge {

template <>
struct PyOf<llm::agent::AgentConfig> {
  using type = agent::PyAgentConfig;
};
template <>
struct PyOf<llm::agent::AgentEvent> {
  using type = agent::PyAgentEvent;
};
template <>
struct PyOf<llm::agent::AgentResult> {
  using type = agent::PyAgentResult;
};

}  // namespace travik::python::bridge

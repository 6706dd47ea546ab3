// Python classes AgentConfig, AgentEvent and AgentResult.
#include "python/agent/agent_classes.h"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/debug_text.h"
#include "base/float_text.h"
#include "python/bridge/args.h"
#include "python/bridge/record_class.h"
#include "python/families.h"
#include "python/types/completion.h"
#include "python/types/messages.h"
#include "python/types/tools.h"

namespace nb = nanobind;

namespace travik::python::agent {

namespace {

using Config = llm::agent::AgentConfig;
using Event = llm::agent::AgentEvent;

// Defines three Python classes over the agent loop's records, each through a RecordClass bound to
// its holder struct. Plain members are exposed by member pointer, while values that need
// converting go through getter lambdas; each class also gets a short repr. Only AgentConfig is
// given an init here: events and results are made in C++ and cast to Python by the run functions.
// The signature at the head of this text repeats the defaults set in register_agent_config, so the
// two change together.
const char* const kAgentConfigDoc =
    "AgentConfig(*, max_iterations=10, add_finish_tool=False, no_finish_tool=False, finish_tool_name=None, "
    "system_prompt=None, temperature=None, max_tokens=None, tool_concurrency=0)\n--\n\n"
    "The settings of an agent run started by ``run_agent_with_callback``.";

// The kind names appear again in the `kind` getter's text; keep both in step with what
// Event::kind() returns.
const char* const kAgentEventDoc =
    "One event of a running agent loop, handed to the callback of ``run_agent_with_callback``.\n\n"
    "``kind`` is \"tool_called\", \"tool_result\" or \"iteration_complete\"; the getters that do not belong to\n"
    "the kind read None.";

const char* const kAgentResultDoc = "The outcome of an agent run: the final response, the conversation and the cost.";

// The lambda formats only the number; the case without a cost is left to debug_optional.
std::string cost_text(const std::optional<double>& cost) {
  return debug_optional(cost, [](double value) { return debug_float_text(value); });
}

// No init is set: result_or_raise in agent_runs.cpp wraps a successful run's record and casts it.
void register_agent_result(nb::module_& m) {
  bridge::RecordClass<PyAgentResult> cls(m, "AgentResult", kAgentResultDoc);
  // The response goes through the completion types' own converter, where the messages below use
  // the general to_py.
  cls.getter(
         "response", [](const llm::agent::AgentResult& r) { return types::completion_response_to_py(r.response); },
         "The final response of the run.")
      .getter(
          "messages", [](const llm::agent::AgentResult& r) { return bridge::to_py(r.messages); },
          "The conversation as the loop kept it, without the final reply.")
      .field<&llm::agent::AgentResult::iterations>("iterations", "The index of the iteration in which the run ended.")
      .field<&llm::agent::AgentResult::total_cost>("total_cost",
                                                   "The summed cost of the completions, or None when none had one.");
  cls.repr([](const llm::agent::AgentResult& r) {
    // The response and messages are left out, so the repr does not grow with the conversation.
    return fmt::format("AgentResult(iterations={}, cost={})", r.iterations, cost_text(r.total_cost));
  });
}

void register_agent_config(nb::module_& m) {
  bridge::RecordClass<PyAgentConfig> cls(m, "AgentConfig", kAgentConfigDoc);
  // Member pointers and nb::arg entries pair up by position: the third pointer, no_finish_tool,
  // takes the third argument. A swap in one list alone can go unnoticed between neighbours of the
  // same type, such as the two flags. `tools` is absent because the run functions take it as their
  // own argument and fill it into their copy of the record. none() lets a None past nanobind's own
  // argument check, so the type conversion behind it decides.
  cls.init<&Config::max_iterations, &Config::add_finish_tool, &Config::no_finish_tool, &Config::finish_tool_name,
           &Config::system_prompt, &Config::temperature, &Config::max_tokens, &Config::tool_concurrency>(
      nb::kw_only(), nb::arg("max_iterations").none() = 10, nb::arg("add_finish_tool").none() = false,
      nb::arg("no_finish_tool").none() = false, nb::arg("finish_tool_name").none() = nb::none(),
      nb::arg("system_prompt").none() = nb::none(), nb::arg("temperature").none() = nb::none(),
      nb::arg("max_tokens").none() = nb::none(), nb::arg("tool_concurrency").none() = 0);
  // These attribute names repeat the init keywords, so a setting is read back under the name it
  // was passed by.
  cls.field<&Config::max_iterations>("max_iterations", "The most loop iterations before the closing completion.")
      .field<&Config::add_finish_tool>("add_finish_tool", "Whether the built-in \"finish\" tool is offered.")
      .field<&Config::no_finish_tool>("no_finish_tool", "Whether the built-in exit tool is left out.")
      .field<&Config::finish_tool_name>("finish_tool_name", "The built-in exit tool's name, when not finish_workflow.")
      .field<&Config::system_prompt>("system_prompt", "The system prompt put before the messages.")
      .field<&Config::temperature>("temperature", "The sampling temperature of each completion.")
      .field<&Config::max_tokens>("max_tokens", "The token limit of each completion.")
      .field<&Config::tool_concurrency>("tool_concurrency",
                                        "The most tool executions running at once within an iteration (0: no limit).");
  cls.repr([](const Config& c) {
    // The flag prints as lower-case true or false, not as Python's True and False. Settings not
    // listed here, such as the temperature, do not show in the repr.
    return fmt::format("AgentConfig(max_iterations={}, tool_concurrency={}, add_finish_tool={})", c.max_iterations,
                       c.tool_concurrency, c.add_finish_tool ? "true" : "false");
  });
}

// deliver in agent_runs.cpp moves each event into its own object before calling the callback, so a
// callback may keep it after returning.
void register_agent_event(nb::module_& m) {
  bridge::RecordClass<PyAgentEvent> cls(m, "AgentEvent", kAgentEventDoc);
  // The std::string gives nanobind a type that the included string caster turns into a Python str.
  cls.getter(
         "kind", [](const Event& e) { return std::string(e.kind()); },
         "\"tool_called\", \"tool_result\" or \"iteration_complete\".")
      .getter(
          "iteration", [](const Event& e) { return bridge::to_py(e.iteration()); }, "The 0-based iteration index.")
      .getter(
          "tool_call", [](const Event& e) { return bridge::to_py(e.tool_call()); },
          "The tool call, for a tool_called event.")
      .getter(
          "tool_name", [](const Event& e) { return bridge::to_py(e.tool_name()); },
          "The tool's name, for a tool_result event.")
      .getter(
          "result", [](const Event& e) { return bridge::to_py(e.result()); },
          "The tool's output data, for a tool_result event.")
      .getter(
          "had_tool_calls", [](const Event& e) { return bridge::to_py(e.had_tool_calls()); },
          "Whether the model asked for a tool, for an iteration_complete event.");
  cls.repr([](const Event& e) {
    // Only kind and iteration are printed, as the other getters depend on the kind.
    return fmt::format("AgentEvent(kind={}, iteration={})", debug_quoted(e.kind()), e.iteration());
  });
}

}  // namespace

// Must run before a config, event or result crosses into Python, since nanobind can cast only
// types already registered with it. Each call adds one class to the module.
void register_agent_classes(nb::module_& m) {
  register_agent_result(m);
  register_agent_config(m);
  register_agent_event(m);
}

}  // namespace travik::python::agent

#pragma once
// The agent: one conversation with one completion model and a set of tools. Each iteration sends the
// history with the tool definitions; tool calls in the answer are executed and their results appended,
// until the model answers without tool calls, calls "finish" (with add_finish_tool), calls an exit tool,
// or the iteration budget is spent (then one closing completion without tools gives the answer).
//
// run_agent_with_callback is the same run reporting AgentEvents to a sink. The model is any
// CompletionModel (providers, decorators, a Python subclass behind the binding layer) and the tools any
// Tool, so the binding layer only converts its arguments and calls these.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/boxed_json.h"
#include "llm/agent/tool.h"
#include "llm/chat_message.h"
#include "llm/completion.h"
#include "llm/completion_model.h"
#include "llm/error.h"
#include "llm/usage.h"

namespace travik::llm::agent {

struct AgentConfig {
  std::vector<std::shared_ptr<Tool>> tools;  // offered in this order
  // Most iterations (model call plus tool execution) before the closing completion.
  std::uint32_t max_iterations = 10;
  std::optional<std::string> system_prompt;  // put in front of the history as a system message
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
  bool add_finish_tool = false;                 // offer FinishTool ("finish") and honour calls to it
  bool no_finish_tool = false;                  // do not offer FinishWorkflowTool
  std::optional<std::string> finish_tool_name;  // FinishWorkflowTool's name; none: "finish_workflow"
  // Most tool executions running at once within one iteration; 0: no limit. Every value is honoured (the
  // semaphore holds any 64-bit count), so a huge one simply never limits.
  std::uint64_t tool_concurrency = 0;
};

struct AgentResult {
  CompletionResponse response;  // the model's last response, or the finish or exit response built from it
  std::vector<ChatMessage> messages;
  // The index of the iteration in which the run ended (max_iterations when the budget ran out).
  std::uint32_t iterations = 0;
  std::optional<TokenUsage> total_usage;  // none when no response carried usage
  std::optional<double> total_cost;       // none when no response carried a cost
  RequestTiming timing;                   // total_ms only: from the start of the run to the result
};

// One event of a running loop. `iteration` is the 0-based index of the iteration it fired in.
struct AgentEvent {
  struct ToolCalled {
    std::uint32_t iteration = 0;
    ToolCall tool_call;
  };
  struct ToolResult {
    std::uint32_t iteration = 0;
    std::string tool_name;
    BoxedJson result;  // the output's data (its llm_override is not reported)
  };
  struct IterationComplete {
    std::uint32_t iteration = 0;
    bool had_tool_calls = false;
  };
  std::variant<ToolCalled, ToolResult, IterationComplete> value;

  // "tool_called", "tool_result" or "iteration_complete".
  std::string_view kind() const;
  std::uint32_t iteration() const;
  // The members of one kind; null for an event of another kind.
  const ToolCall* tool_call() const;
  const std::string* tool_name() const;
  const BoxedJson* result() const;
  const bool* had_tool_calls() const;
};

// Called on the run's own task, one event at a time; the run goes on when it returns. An exception it
// throws is logged (WARN, target "travik_llm::agent") with the run's context and does not reach the run.
using AgentEventSink = std::function<void(AgentEvent)>;
// The same, awaited: the run goes on once the awaitable has ended, so a sink may wait without holding its thread
// (a Python coroutine run on its caller's loop).
using AsyncAgentEventSink = std::function<asio::awaitable<void>(AgentEvent)>;

// Errors end the run: the model's error unchanged, a tool's error, or the tool kind with
// "unknown tool: {}" for a call whose name matches no tool.
asio::awaitable<LlmResult<AgentResult>> run_agent(std::shared_ptr<CompletionModel> model,
                                                  std::vector<ChatMessage> messages, AgentConfig config);

asio::awaitable<LlmResult<AgentResult>> run_agent_with_callback(std::shared_ptr<CompletionModel> model,
                                                                std::vector<ChatMessage> messages, AgentConfig config,
                                                                AgentEventSink sink);
asio::awaitable<LlmResult<AgentResult>> run_agent_with_async_callback(std::shared_ptr<CompletionModel> model,
                                                                      std::vector<ChatMessage> messages,
                                                                      AgentConfig config, AsyncAgentEventSink sink);

}  // namespace travik::llm::agent

// The agent's tool loop: set-up, iterations, the finish, exit and unknown-tool checks, tool execution
// under the iteration's limit, and the result.
#include "llm/agent/agent.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <exception>
#include <limits>
#include <utility>

#include "base/diag/diagnostics.h"
#include "base/runtime/async_semaphore.h"
#include "base/runtime/join_all.h"
#include "llm/agent/finish_tools.h"

namespace travik::llm::agent {

// The variant's index picks the name, so this array must keep the order in which `value` lists its
// alternatives.
std::string_view AgentEvent::kind() const {
  static constexpr std::string_view kKinds[] = {"tool_called", "tool_result", "iteration_complete"};
  return kKinds[value.index()];
}

// The generic visitor compiles only while each alternative has an `iteration` member of the same
// type.
std::uint32_t AgentEvent::iteration() const {
  return std::visit([](const auto& event) { return event.iteration; }, value);
}

// This and the accessors below return a pointer into the event itself, or null when it holds
// another alternative. The pointer is good only while the event lives and keeps that alternative.
const ToolCall* AgentEvent::tool_call() const {
  const auto* called = std::get_if<ToolCalled>(&value);
  return called ? &called->tool_call : nullptr;
}

const std::string* AgentEvent::tool_name() const {
  const auto* done = std::get_if<ToolResult>(&value);
  return done ? &done->tool_name : nullptr;
}

const BoxedJson* AgentEvent::result() const {
  const auto* done = std::get_if<ToolResult>(&value);
  return done ? &done->result : nullptr;
}

const bool* AgentEvent::had_tool_calls() const {
  const auto* complete = std::get_if<IterationComplete>(&value);
  return complete ? &complete->had_tool_calls : nullptr;
}

namespace {

constexpr const char* kTarget = "travik_llm::agent";

using Clock = std::chrono::steady_clock;

std::uint64_t millis_since(Clock::time_point start) {
  const auto elapsed = Clock::now() - start;
  // Returns 0 for an empty interval; otherwise the cast below drops the fraction, so 1.9 ms counts
  // as 1.
  if (elapsed.count() <= 0) return 0;
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return static_cast<std::uint64_t>(millis);
}

// The state of one run, moved into run_loop and changed there by set_up and accumulate. The sink
// pointers are borrowed: whoever sets them must keep the sink alive until the run ends.
// `definitions` is what the model is offered and `tools` is what gets looked up, so both must gain
// the same entries.
struct Run {
  std::shared_ptr<CompletionModel> model;
  AgentConfig config;
  const AgentEventSink* sink = nullptr;
  const AsyncAgentEventSink* async_sink = nullptr;
  Clock::time_point start;
  std::vector<ChatMessage> history;
  std::vector<ToolDefinition> definitions;
  std::vector<std::shared_ptr<Tool>> tools;
  std::optional<TokenUsage> total_usage;
  std::optional<double> total_cost;
};

void warn_sink_failed(const Run& run, std::uint32_t iteration, const std::string& kind, const char* error) {
  TRAVIK_WARN(kTarget, "agent event callback failed", diag::field("iteration", iteration), diag::field("event", kind),
              diag::field("model", run.model->model_id()), diag::field("error", error));
}

// The sink cannot fail the run; what it throws is logged so that a broken callback leaves a trace. Callers pass a
// named event: g++ 12 destroys a temporary inside a co_await expression twice.
asio::awaitable<void> emit(const Run& run, AgentEvent event) {
  // Both the pointer and the callable behind it may be empty, and then the event is dropped. If
  // both sinks were set, only the synchronous one would be called.
  const bool sync = run.sink != nullptr && *run.sink;
  const bool async = run.async_sink != nullptr && *run.async_sink;
  if (!sync && !async) co_return;
  // Read before the event is moved into the sink, because the catch blocks still need them for the
  // log.
  const auto iteration = event.iteration();
  const auto kind = std::string(event.kind());
  try {
    if (sync) (*run.sink)(std::move(event));
    else co_await (*run.async_sink)(std::move(event));
  } catch (const std::exception& error) {
    warn_sink_failed(run, iteration, kind, error.what());
  } catch (...) {
    warn_sink_failed(run, iteration, kind, "unknown exception");
  }
}

// A response without usage or cost leaves that total alone, so an empty total means that no
// response reported one. Usages of 10, none and 5 prompt tokens add up to 15.
void accumulate(Run& run, const CompletionResponse& response) {
  if (response.usage) run.total_usage = run.total_usage ? run.total_usage->add(*response.usage) : *response.usage;
  if (response.cost) run.total_cost = run.total_cost.value_or(0.0) + *response.cost;
}

// Copies the history, so the run can go on extending its own. Without tools the request offers
// none, which the closing call relies on.
CompletionRequest request_for(const Run& run, bool with_tools) {
  CompletionRequest request;
  request.messages = run.history;
  if (with_tools) request.tools = run.definitions;
  request.temperature = run.config.temperature;
  request.max_tokens = run.config.max_tokens;
  return request;
}

// First tool whose definition carries the name, byte for byte.
std::shared_ptr<Tool> find_tool(const std::vector<std::shared_ptr<Tool>>& tools, const std::string& name) {
  // The first match wins, so a configured tool takes precedence over one of the same name that
  // set_up appends later.
  for (const auto& tool : tools) {
    if (tool->definition().name == name) return tool;
  }
  return nullptr;
}

// Returns null if the arguments are not an object, the key is missing or its value is not a
// string. Otherwise the pointer refers into `arguments` and must not outlive it.
const std::string* string_argument(const BoxedJson& arguments, const char* key) {
  const Json& value = arguments.get();
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  if (found == value.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

ChatMessage assistant_turn(const CompletionResponse& response) {
  ChatMessage message = ChatMessage::assistant(response.content.value_or(""));
  // The calls stay on the turn so that the later tool messages, which carry the same call ids,
  // have something to answer.
  message.tool_calls = response.tool_calls;
  return message;
}

// Plain string data becomes the message text and null becomes empty text. Any other data, or any
// output with an llm_override, travels whole in `tool_result` beside empty text, so the override
// is kept even when the data is a string.
ChatMessage tool_message(const ToolCall& call, ToolOutput output) {
  ChatMessage message;
  message.role = Role::Tool;
  message.tool_call_id = call.id;
  message.name = call.name;
  const Json& data = output.data.get();
  if (!output.llm_override && data.is_string()) {
    message.content = MessageContent::text(data.get<std::string>());
  } else if (!output.llm_override && data.is_null()) {
    message.content = MessageContent::text("");
  } else {
    message.content = MessageContent::text("");
    message.tool_result = std::move(output);
  }
  return message;
}

// What the finish and exit results keep of the model's response.
CompletionResponse ending_response(const CompletionResponse& response, std::optional<std::string> content,
                                   const char* finish_reason) {
  // Copied member by member, leaving out the tool calls. A member added to CompletionResponse is
  // lost on the finish and exit paths unless it is copied here.
  CompletionResponse out;
  out.content = std::move(content);
  out.finish_reason = finish_reason;
  out.usage = response.usage;
  out.model = response.model;
  out.cost = response.cost;
  out.timing = response.timing;
  out.images = response.images;
  out.audio = response.audio;
  out.videos = response.videos;
  out.metadata = response.metadata;
  return out;
}

AgentResult assemble(Run& run, CompletionResponse response, std::vector<ChatMessage> messages,
                     std::uint32_t iterations) {
  AgentResult result;
  result.response = std::move(response);
  result.messages = std::move(messages);
  result.iterations = iterations;
  result.total_usage = run.total_usage;
  result.total_cost = run.total_cost;
  // Measured from the start of run_loop, so it covers the model calls, the tools and the time
  // spent in sinks.
  result.timing.total_ms = millis_since(run.start);
  return result;
}

// Must run once, before the first request. Configured tools go in first and built-in ones after
// them, which decides who wins a shared name in find_tool.
void set_up(Run& run) {
  if (run.config.system_prompt) {
    // Goes in front of the messages the caller passed, whatever they already hold.
    run.history.insert(run.history.begin(), ChatMessage::system(*run.config.system_prompt));
  }
  run.tools = run.config.tools;
  for (const auto& tool : run.tools) run.definitions.push_back(tool->definition());
  if (run.config.add_finish_tool) {
    auto finish = std::make_shared<FinishTool>();
    run.definitions.push_back(finish->definition());
    run.tools.push_back(std::move(finish));
  }
  if (!run.config.no_finish_tool) {
    auto name = run.config.finish_tool_name.value_or(std::string(kFinishWorkflowToolName));
    // A tool already registered under this name stands in for the built-in one, so the name is not
    // offered twice. `name` is moved only after this look-up has used it.
    if (!find_tool(run.tools, name)) {
      auto exit_tool = std::make_shared<FinishWorkflowTool>(std::move(name));
      run.definitions.push_back(exit_tool->definition());
      run.tools.push_back(std::move(exit_tool));
    }
  }
}

// The tool, arguments and semaphore are taken by value so that the coroutine's frame owns them
// while it is suspended. The permit is a local too: it is held until execute has finished and is
// then given back. Without a limit it stays empty.
asio::awaitable<LlmResult<ToolOutput>> execute_one(std::shared_ptr<Tool> tool, BoxedJson arguments,
                                                   std::shared_ptr<runtime::AsyncSemaphore> limit) {
  runtime::AsyncSemaphore::Permit permit;
  if (limit) permit = co_await limit->acquire();
  co_return co_await tool->execute(std::move(arguments));
}

// Every call of the iteration, driven together on the run's task; outcomes in call order.
asio::awaitable<std::vector<LlmResult<ToolOutput>>> execute_all(const std::vector<ToolCall>& calls,
                                                                const std::vector<std::shared_ptr<Tool>>& resolved,
                                                                std::uint64_t concurrency) {
  std::shared_ptr<runtime::AsyncSemaphore> limit;
  // Zero means no limit. With a concurrency of 2 and five calls, two execute while three wait in
  // acquire.
  if (concurrency > 0) limit = std::make_shared<runtime::AsyncSemaphore>(concurrency);
  std::vector<asio::awaitable<LlmResult<ToolOutput>>> executions;
  executions.reserve(calls.size());
  for (std::size_t call_idx = 0; call_idx < calls.size(); ++call_idx) {
    // An asio awaitable does not start until it is awaited, so this only collects the calls;
    // join_all sets them going.
    executions.push_back(execute_one(resolved[call_idx], calls[call_idx].arguments, limit));
  }
  co_return co_await runtime::join_all(std::move(executions));
}

// Each round asks the model, then ends the run or executes the requested tools and feeds their
// outputs back through the history. The checks run in a fixed order: no tool calls, finish tool,
// exit tool, unknown tool, execution. A failed model or tool call ends the run with an error and
// no partial result.
asio::awaitable<LlmResult<AgentResult>> run_loop(Run run) {
  run.start = Clock::now();
  set_up(run);

  // With max_iterations at 0 the loop is skipped and only the closing call is made.
  for (std::uint32_t counter = 0; counter < run.config.max_iterations;) {
    const std::uint32_t iteration = counter++;
    auto response = co_await run.model->complete(request_for(run, true));
    if (!response) co_return fail(response.error());
    accumulate(run, *response);

    // `iteration` counts from 0, so it equals the tool rounds already completed: an answer to the
    // very first request reports 0, one after two rounds reports 2. The answer is returned in the
    // response and is not appended to the messages.
    if (response->tool_calls.empty()) {
      AgentEvent done{AgentEvent::IterationComplete{iteration, false}};
      co_await emit(run, std::move(done));
      auto messages = std::move(run.history);
      co_return assemble(run, std::move(*response), std::move(messages), iteration);
    }

    // Checked before the assistant turn is stored, so the returned messages end before this
    // response. The other calls of the response are not executed, and no event is emitted.
    if (run.config.add_finish_tool) {
      for (const auto& call : response->tool_calls) {
        if (call.name != kFinishToolName) continue;
        // A missing or non-string answer ends the run all the same, with empty content.
        const auto* answer = string_argument(call.arguments, "answer");
        auto finished = ending_response(*response, answer ? *answer : std::string(), "finish_tool");
        auto messages = run.history;
        co_return assemble(run, std::move(finished), std::move(messages), iteration);
      }
    }

    // Has to precede the tool messages pushed below, which answer the calls in this turn.
    run.history.push_back(assistant_turn(*response));

    // The first exit tool in call order ends the run. It is not executed: its arguments are
    // reported as its result, and the other calls of the response are dropped. Unlike on the
    // finish path, the messages include the assistant turn and the three events are emitted.
    for (const auto& call : response->tool_calls) {
      auto tool = find_tool(run.tools, call.name);
      // An unknown name is passed over here, so an exit call later in the same response still ends
      // the run normally.
      if (!tool || !tool->is_exit()) continue;
      AgentEvent called{AgentEvent::ToolCalled{iteration, call}};
      co_await emit(run, std::move(called));
      AgentEvent result{AgentEvent::ToolResult{iteration, call.name, call.arguments}};
      co_await emit(run, std::move(result));
      AgentEvent done{AgentEvent::IterationComplete{iteration, true}};
      co_await emit(run, std::move(done));
      const auto* summary = string_argument(call.arguments, "summary");
      auto exited =
          ending_response(*response, summary ? std::optional<std::string>(*summary) : std::nullopt, "exit_tool");
      // Replaces the metadata that ending_response copied, so it must come after that call.
      exited.metadata = call.arguments;
      auto messages = run.history;
      co_return assemble(run, std::move(exited), std::move(messages), iteration);
    }

    // All names are resolved before anything runs, so one unknown name fails the run without
    // executing a tool or emitting ToolCalled. Entry i belongs to call i, which execute_all relies
    // on.
    std::vector<std::shared_ptr<Tool>> resolved;
    resolved.reserve(response->tool_calls.size());
    for (const auto& call : response->tool_calls) {
      auto tool = find_tool(run.tools, call.name);
      if (!tool) co_return fail(TravikError::tool("unknown tool: " + call.name));
      resolved.push_back(std::move(tool));
    }

    // Every ToolCalled event goes out before the first tool starts; the ToolResult events follow
    // once all have ended, in call order and not in order of completion.
    for (const auto& call : response->tool_calls) {
      AgentEvent called{AgentEvent::ToolCalled{iteration, call}};
      co_await emit(run, std::move(called));
    }
    // execute_all takes the calls and the resolved tools by reference; both live in this frame
    // until the await returns.
    auto outcomes = co_await execute_all(response->tool_calls, resolved, run.config.tool_concurrency);
    for (std::size_t call_idx = 0; call_idx < outcomes.size(); ++call_idx) {
      auto& outcome = outcomes[call_idx];
      // The first failure in call order ends the run. By then the other tools have run too, but
      // results after it are neither emitted nor stored.
      if (!outcome) co_return fail(outcome.error());
      const auto& call = response->tool_calls[call_idx];
      // Copies the data into the event first, because tool_message below moves the outcome away.
      AgentEvent result{AgentEvent::ToolResult{iteration, call.name, outcome->data}};
      co_await emit(run, std::move(result));
      run.history.push_back(tool_message(call, std::move(*outcome)));
    }
    AgentEvent done{AgentEvent::IterationComplete{iteration, true}};
    co_await emit(run, std::move(done));
  }

  // Reached when every allowed round asked for tools. This extra request offers none, and it emits
  // no event. With max_iterations at 3 the model is called four times, while the result reports 3
  // iterations.
  auto closing = co_await run.model->complete(request_for(run, false));
  if (!closing) co_return fail(closing.error());
  accumulate(run, *closing);
  auto messages = std::move(run.history);
  const auto iterations = run.config.max_iterations;
  co_return assemble(run, std::move(*closing), std::move(messages), iterations);
}

}  // namespace

// Both sink pointers stay null here, so emit returns at once for each event.
asio::awaitable<LlmResult<AgentResult>> run_agent(std::shared_ptr<CompletionModel> model,
                                                  std::vector<ChatMessage> messages, AgentConfig config) {
  Run run;
  run.model = std::move(model);
  run.history = std::move(messages);
  run.config = std::move(config);
  co_return co_await run_loop(std::move(run));
}

asio::awaitable<LlmResult<AgentResult>> run_agent_with_callback(std::shared_ptr<CompletionModel> model,
                                                                std::vector<ChatMessage> messages, AgentConfig config,
                                                                AgentEventSink sink) {
  Run run;
  run.model = std::move(model);
  run.history = std::move(messages);
  run.config = std::move(config);
  run.sink = &sink;  // the sink lives in this frame for the whole run
  // Awaiting here, not just handing back the inner awaitable, keeps this frame and its `sink`
  // alive until run_loop is done.
  co_return co_await run_loop(std::move(run));
}

// Differs from the synchronous variant in that emit awaits the sink, so the run does not move on
// until the callback has completed.
asio::awaitable<LlmResult<AgentResult>> run_agent_with_async_callback(std::shared_ptr<CompletionModel> model,
                                                                      std::vector<ChatMessage> messages,
                                                                      AgentConfig config, AsyncAgentEventSink sink) {
  Run run;
  run.model = std::move(model);
  run.history = std::move(messages);
  run.config = std::move(config);
  run.async_sink = &sink;  // the sink lives in this frame for the whole run
  co_return co_await run_loop(std::move(run));
}

}  // namespace travik::llm::agent

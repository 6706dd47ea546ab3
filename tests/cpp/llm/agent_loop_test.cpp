// The agent's tool loop against a scripted model: iterations, finish and exit tools, unknown tools, tool
// errors, the iteration budget, tool concurrency, totals, and the events of run_agent_with_callback.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/runtime/runtime.h"
#include "llm/agent/agent.h"
#include "llm/agent/finish_tools.h"
#include "support/diag_capture.h"
#include "support/run_task.h"
#include "support/yielding_scripted_model.h"

namespace travik::llm::agent {
namespace {

using testing::calls_answer;
using testing::text_answer;
using testing::tool_call;
using testing::YieldingScriptedModel;

// What the tools of one test saw: the order they started and ended in, and the most running at once.
struct Probe {
  // Entries are the tool's name, with a colon and the call's tag when it has one, such as t:3.
  // That is how tests tell several calls of one tool apart.
  std::vector<std::string> started;
  std::vector<std::string> ended;
  // Raised when a call starts and lowered just before it ends, so the highest value reached is the
  // concurrency the loop really allowed.
  int in_flight = 0;
  int max_in_flight = 0;
};

// A tool that answers `output`, or `error` when set, after giving way `yields` times.
std::shared_ptr<Tool> probe_tool(std::string name, std::shared_ptr<Probe> probe, Json output = "ok",
                                 std::optional<TravikError> error = {}, int yields = 2) {
  ToolDefinition definition{name, "a test tool", BoxedJson(Json{{"type", "object"}})};
  // Everything is captured by copy because the handler lives on in the tool after this function
  // returns. The probe is a shared pointer, so all copies write to the one record the test reads.
  auto handler = [=](BoxedJson arguments) -> asio::awaitable<LlmResult<ToolOutput>> {
    const std::string label =
        name + (arguments.get().contains("tag") ? ":" + arguments.get()["tag"].get<std::string>() : "");
    probe->started.push_back(label);
    // The increment comes first so that the call counts itself: a lone call gives a maximum of 1,
    // not 0.
    probe->max_in_flight = std::max(probe->max_in_flight, ++probe->in_flight);
    // A yields argument in the call overrides the tool's default, so one tool can serve calls of
    // different lengths.
    const int rounds = arguments.get().contains("yields") ? arguments.get()["yields"].get<int>() : yields;
    for (int round = 0; round < rounds; ++round) {
      // Posting to the coroutine's own executor suspends it and queues the rest behind work that
      // is already waiting, which is what gives other calls a turn. Without it each call would run
      // from start to end in one go and no overlap could be seen.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    --probe->in_flight;
    probe->ended.push_back(label);
    // The error is returned only after the end has been recorded, so a failed call counts in
    // `ended` like any other.
    if (error) co_return fail(*error);
    co_return ToolOutput{BoxedJson(output), std::nullopt};
  };
  return std::make_shared<FunctionTool>(std::move(definition), handler);
}

struct Outcome {
  LlmResult<AgentResult> result;
  std::vector<std::string> events;  // "kind iteration detail"
};

// Gives one line per event, such as `tool_called 0 text` or `tool_result 0 none null`. It also
// checks the accessors, so every test that collects events through it verifies that each event
// fits exactly one kind.
std::string describe(const AgentEvent& event) {
  std::string out = std::string(event.kind()) + " " + std::to_string(event.iteration());
  // Through the kind's accessors: each reads null for the other kinds.
  EXPECT_EQ(event.tool_name() != nullptr, event.result() != nullptr);
  // The tool name stands for the tool_result kind, being paired with the result by the check
  // above. Exactly one of the three pointers may be set, so an event that mixes kinds, or fits
  // none, fails here.
  EXPECT_EQ((event.tool_call() != nullptr) + (event.tool_name() != nullptr) + (event.had_tool_calls() != nullptr), 1);
  if (const auto* call = event.tool_call()) out += " " + call->name;
  if (event.tool_name()) out += " " + *event.tool_name() + " " + event.result()->get().dump();
  if (const bool* had = event.had_tool_calls()) out += *had ? " true" : " false";
  return out;
}

Outcome run_with_events(std::shared_ptr<YieldingScriptedModel> model, AgentConfig config,
                        std::vector<ChatMessage> messages = {ChatMessage::user("hi")}) {
  // The result starts out as an error, so a run that never delivered one cannot be taken for a
  // success.
  Outcome outcome{fail(TravikError::validation("not run")), {}};
  // Capturing the local by reference works because the run is over before this function returns.
  auto sink = [&outcome](AgentEvent event) { outcome.events.push_back(describe(event)); };
  // The model is passed as a copy of the shared pointer, so the caller can still look at the
  // requests it recorded.
  outcome.result = testing::run(run_agent_with_callback(model, std::move(messages), std::move(config), sink));
  return outcome;
}

// Order and duplicates are kept, since the tests compare the exact list offered to the model.
std::vector<std::string> tool_names(const CompletionRequest& request) {
  std::vector<std::string> names;
  for (const auto& tool : request.tools) names.push_back(tool.name);
  return names;
}

TEST(AgentFinishTools, DefinitionsAndExecute) {
  FinishTool finish;
  const auto definition = finish.definition();
  EXPECT_EQ(definition.name, "finish");
  // Only the length of this text is pinned, so a rewording that changes its size has to update the
  // number too.
  EXPECT_EQ(definition.description.size(), 123u);
  EXPECT_EQ(definition.parameters.get().dump(),
            R"({"properties":{"answer":{"description":"The final answer to return to the user.","type":"string"}},)"
            R"("required":["answer"],"type":"object"})");
  EXPECT_FALSE(finish.is_exit());

  FinishWorkflowTool exit_tool("done");
  const auto exit_definition = exit_tool.definition();
  EXPECT_EQ(exit_definition.name, "done");
  EXPECT_EQ(exit_definition.description.size(), 241u);
  EXPECT_EQ(FinishWorkflowTool().definition().name, "finish_workflow");
  // The result property has no type, so the schema lets the model return any JSON value there,
  // while the summary must be a string and may be left out.
  EXPECT_EQ(exit_definition.parameters.get().dump(),
            R"({"properties":{"result":{"description":"The final structured result of the workflow."},)"
            R"("summary":{"description":"Optional human-readable summary of the result.","type":"string"}},)"
            R"("required":["result"],"type":"object"})");
  EXPECT_TRUE(exit_tool.is_exit());

  const auto answer = finish_workflow_answer_definition();
  EXPECT_EQ(answer.name, "finish_workflow");
  EXPECT_EQ(answer.description, "Signal that the workflow is finished and return a final answer to the user.");
  EXPECT_EQ(answer.parameters.get().dump(),
            R"({"additionalProperties":true,"properties":{"result":{"description":"Final answer for the human. )"
            R"(Free-form text.","type":"string"}},"required":["result"],"type":"object"})");

  // Neither tool checks its arguments against its schema: a number, an array and an object without
  // the required member all come back unchanged as the data.
  for (const Json& arguments : {Json(42), Json::array({1, 2}), Json{{"other", true}}}) {
    auto finished = testing::run(finish.execute(BoxedJson(arguments)));
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->data.get(), arguments);
    EXPECT_FALSE(finished->llm_override);
    auto exited = testing::run(exit_tool.execute(BoxedJson(arguments)));
    ASSERT_TRUE(exited);
    EXPECT_EQ(exited->data.get(), arguments);
  }
}

TEST(AgentLoop, AnswerWithoutToolCallsEndsAtOnce) {
  auto model = std::make_shared<YieldingScriptedModel>(std::vector<LlmResult<CompletionResponse>>{text_answer("done")});
  auto probe = std::make_shared<Probe>();
  AgentConfig config;
  config.tools = {probe_tool("search", probe)};
  config.system_prompt = "be brief";
  config.temperature = 0.5f;
  config.max_tokens = 64;
  auto outcome = run_with_events(model, config, {ChatMessage::system("first"), ChatMessage::user("hi")});

  ASSERT_TRUE(outcome.result) << outcome.result.error().display();
  // Iterations count the rounds whose tool calls were run, so an answer given straight away leaves
  // 0.
  EXPECT_EQ(outcome.result->iterations, 0u);
  EXPECT_EQ(outcome.result->response, text_answer("done"));
  // The system prompt goes first even before an existing system message; the answer is not appended.
  EXPECT_EQ(outcome.result->messages,
            (std::vector<ChatMessage>{ChatMessage::system("be brief"), ChatMessage::system("first"),
                                      ChatMessage::user("hi")}));
  EXPECT_EQ(outcome.events, std::vector<std::string>{"iteration_complete 0 false"});
  ASSERT_EQ(model->requests.size(), 1u);
  // The exit tool is offered after the configured tools although the config never mentions it.
  EXPECT_EQ(tool_names(model->requests[0]), (std::vector<std::string>{"search", "finish_workflow"}));
  EXPECT_EQ(model->requests[0].temperature, 0.5f);
  EXPECT_EQ(model->requests[0].max_tokens, 64u);
  // A setting left unset in the config stays unset in the request and gets no default value.
  EXPECT_FALSE(model->requests[0].top_p);
  // The totals are optional, so having nothing to report is kept apart from a total of zero.
  EXPECT_FALSE(outcome.result->total_usage);
  EXPECT_FALSE(outcome.result->total_cost);
  EXPECT_TRUE(outcome.result->timing.total_ms);
  EXPECT_FALSE(outcome.result->timing.queue_ms);
}

TEST(AgentLoop, TwoIterationsOfTwoCallsThenAnswer) {
  // Three answers mean three model calls. The first two ask for tools and count as iterations; the
  // last ends the run, and its closing event carries index 2.
  auto model = std::make_shared<YieldingScriptedModel>(std::vector<LlmResult<CompletionResponse>>{
      calls_answer({tool_call("c1", "text"), tool_call("c2", "none")}, "thinking"),
      calls_answer({tool_call("c3", "object"), tool_call("c4", "text")}),
      text_answer("final"),
  });
  auto probe = std::make_shared<Probe>();
  AgentConfig config;
  config.tools = {probe_tool("text", probe, "plain words"), probe_tool("none", probe, nullptr),
                  probe_tool("object", probe, Json{{"rows", 3}})};
  auto outcome = run_with_events(model, config);

  ASSERT_TRUE(outcome.result) << outcome.result.error().display();
  EXPECT_EQ(outcome.result->iterations, 2u);
  // Within an iteration all calls are announced first, then all results follow in call order, then
  // the iteration closes. The true or false at the end tells whether the model's answer held tool
  // calls.
  EXPECT_EQ(outcome.events,
            (std::vector<std::string>{"tool_called 0 text", "tool_called 0 none", R"(tool_result 0 text "plain words")",
                                      "tool_result 0 none null", "iteration_complete 0 true", "tool_called 1 object",
                                      "tool_called 1 text", R"(tool_result 1 object {"rows":3})",
                                      R"(tool_result 1 text "plain words")", "iteration_complete 1 true",
                                      "iteration_complete 2 false"}));

  const auto& history = outcome.result->messages;
  // One user message, then two rounds of an assistant turn and two tool messages: 1 + 2 * 3 = 7.
  // The assistant turns sit at 1 and 4 and the tool messages at 2, 3, 5 and 6; the final answer is
  // not among them.
  ASSERT_EQ(history.size(), 7u);
  EXPECT_EQ(history[1].role, Role::Assistant);
  EXPECT_EQ(history[1].content, MessageContent::text("thinking"));
  EXPECT_EQ(history[1].tool_calls.size(), 2u);
  EXPECT_EQ(history[4].content, MessageContent::text(""));  // an answer without content
  // A string becomes the content; null an empty content; anything else travels whole as tool_result.
  EXPECT_EQ(history[2].content, MessageContent::text("plain words"));
  EXPECT_EQ(history[2].tool_call_id, "c1");
  EXPECT_EQ(history[2].name, "text");
  EXPECT_FALSE(history[2].tool_result);
  EXPECT_EQ(history[3].content, MessageContent::text(""));
  EXPECT_FALSE(history[3].tool_result);
  EXPECT_EQ(history[5].content, MessageContent::text(""));
  ASSERT_TRUE(history[5].tool_result);
  EXPECT_EQ(history[5].tool_result->data.get(), (Json{{"rows", 3}}));
  EXPECT_EQ(model->requests[1].messages.size(), 4u);  // the second call sees the first iteration
}

TEST(AgentLoop, IterationBudget) {
  struct Case {
    // The budget limits rounds that run tools, not model calls. One more completion always follows
    // when it is used up, so model_calls is max_iterations + 1, and a budget of 0 still asks the
    // model once.
    std::uint32_t max_iterations;
    std::size_t model_calls;
  };
  for (const auto& c : {Case{0, 1}, Case{1, 2}, Case{3, 4}}) {
    std::vector<LlmResult<CompletionResponse>> script;
    // Every answer within the budget asks for a tool, so the loop can stop only because the budget
    // runs out.
    for (std::uint32_t i = 0; i < c.max_iterations; ++i) script.push_back(calls_answer({tool_call("c", "t")}));
    script.push_back(calls_answer({tool_call("late", "t")}, "closing"));  // its calls are never run
    auto model = std::make_shared<YieldingScriptedModel>(script);
    auto probe = std::make_shared<Probe>();
    AgentConfig config;
    config.tools = {probe_tool("t", probe)};
    config.max_iterations = c.max_iterations;
    auto outcome = run_with_events(model, config);

    ASSERT_TRUE(outcome.result) << "max_iterations " << c.max_iterations;
    EXPECT_EQ(outcome.result->iterations, c.max_iterations);
    EXPECT_EQ(model->requests.size(), c.model_calls);
    EXPECT_TRUE(model->requests.back().tools.empty()) << "the closing completion offers no tools";
    EXPECT_EQ(outcome.result->response.content, "closing");
    EXPECT_EQ(probe->started.size(), c.max_iterations);
    // A round with one call sends tool_called, tool_result and iteration_complete, so a budget of
    // 3 gives 9 events.
    EXPECT_EQ(outcome.events.size(), 3u * c.max_iterations);  // the closing completion sends none
    // The user message, plus an assistant turn and a tool message for each round: a budget of 3
    // gives 7. The closing answer is returned as the response and is not added here.
    EXPECT_EQ(outcome.result->messages.size(), 1u + 2u * c.max_iterations);
  }
}

TEST(AgentLoop, FinishToolEndsTheRunBeforeAnyCallRuns) {
  // In the second answer the finish call stands behind an ordinary call and ahead of another
  // finish call without an answer. The run must skip the ordinary call and take its content from
  // the first finish call, 42.
  auto model = std::make_shared<YieldingScriptedModel>(std::vector<LlmResult<CompletionResponse>>{
      calls_answer({tool_call("c1", "t")}),
      calls_answer({tool_call("c2", "t"), tool_call("c3", "finish", {{"answer", "42"}}), tool_call("c4", "finish")}),
  });
  auto probe = std::make_shared<Probe>();
  AgentConfig config;
  config.tools = {probe_tool("t", probe)};
  config.add_finish_tool = true;
  auto outcome = run_with_events(model, config);

  ASSERT_TRUE(outcome.result) << outcome.result.error().display();
  EXPECT_EQ(tool_names(model->requests[0]), (std::vector<std::string>{"t", "finish", "finish_workflow"}));
  // The round that finishes is not counted, so only the first one, whose call did run, shows here.
  EXPECT_EQ(outcome.result->iterations, 1u);
  EXPECT_EQ(outcome.result->response.content, "42");
  EXPECT_EQ(outcome.result->response.finish_reason, "finish_tool");
  EXPECT_TRUE(outcome.result->response.tool_calls.empty());
  EXPECT_EQ(probe->started, std::vector<std::string>{"t"});  // only the first iteration's call
  EXPECT_EQ(outcome.result->messages.size(), 3u);            // without the finishing assistant turn
  EXPECT_EQ(outcome.events.size(), 3u);                      // iteration 0 only

  // Without an answer string the content is present and empty.
  auto bare = std::make_shared<YieldingScriptedModel>(
      std::vector<LlmResult<CompletionResponse>>{calls_answer({tool_call("c", "finish", Json::array())})});
  // The arguments are an array, which has no member named answer. The run still ends as a success
  // and does not report bad arguments.
  auto bare_outcome = run_with_events(bare, config);
  ASSERT_TRUE(bare_outcome.result);
  EXPECT_EQ(bare_outcome.result->response.content, "");
}

TEST(AgentLoop, FinishIsAnOrdinaryNameWithoutAddFinishTool) {
  auto model = std::make_shared<YieldingScriptedModel>(
      std::vector<LlmResult<CompletionResponse>>{calls_answer({tool_call("c", "finish", {{"answer", "x"}})})});
  // A default config offers only the exit tool, finish_workflow, so the name finish leads to no
  // tool and the run fails with the kind and text checked below.
  auto outcome = run_with_events(model, AgentConfig{});
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().kind(), TravikError::Kind::Tool);
  EXPECT_EQ(outcome.result.error().display(), "tool error: unknown tool: finish");
}

TEST(AgentLoop, ExitToolEndsTheRunWithItsArguments) {
  const Json arguments = {{"result", {{"rows", 2}}}, {"summary", "all done"}};
  // The third call names a tool that does not exist. The run succeeds all the same, so the search
  // for an exit tool has to come before the check for unknown names; the other order would turn
  // this into an error.
  auto model = std::make_shared<YieldingScriptedModel>(std::vector<LlmResult<CompletionResponse>>{
      calls_answer({tool_call("c1", "t"), tool_call("c2", "finish_workflow", arguments), tool_call("c3", "nope")})});
  auto probe = std::make_shared<Probe>();
  AgentConfig config;
  config.tools = {probe_tool("t", probe)};
  auto outcome = run_with_events(model, config);

  ASSERT_TRUE(outcome.result) << outcome.result.error().display();
  EXPECT_EQ(outcome.result->iterations, 0u);
  EXPECT_EQ(outcome.result->response.finish_reason, "exit_tool");
  // The summary argument becomes the content, while the arguments as a whole, summary included,
  // travel in the metadata.
  EXPECT_EQ(outcome.result->response.content, "all done");
  EXPECT_EQ(outcome.result->response.metadata.get(), arguments);
  EXPECT_TRUE(probe->started.empty());             // the exit check wins over the other calls
  EXPECT_EQ(outcome.result->messages.size(), 2u);  // the assistant turn stays
  // Only the exit call is announced, its result repeats its arguments, and the iteration is
  // closed. Ending through the finish tool sends none of these for its round.
  EXPECT_EQ(outcome.events,
            (std::vector<std::string>{"tool_called 0 finish_workflow",
                                      R"(tool_result 0 finish_workflow {"result":{"rows":2},"summary":"all done"})",
                                      "iteration_complete 0 true"}));

  // A renamed exit tool without a summary: no content.
  auto renamed = std::make_shared<YieldingScriptedModel>(
      std::vector<LlmResult<CompletionResponse>>{calls_answer({tool_call("c", "done", {{"result", 1}})})});
  AgentConfig renamed_config;
  // The new name replaces the default one both in the list offered to the model and in the check
  // that ends the run.
  renamed_config.finish_tool_name = "done";
  auto renamed_outcome = run_with_events(renamed, renamed_config);
  ASSERT_TRUE(renamed_outcome.result);
  EXPECT_EQ(tool_names(renamed->requests[0]), std::vector<std::string>{"done"});
  EXPECT_FALSE(renamed_outcome.result->response.content);
  EXPECT_EQ(renamed_outcome.result->response.metadata.get(), (Json{{"result", 1}}));
}

TEST(AgentLoop, OfferedTools) {
  auto probe = std::make_shared<Probe>();
  struct Case {
    const char* label;
    AgentConfig config;
    std::vector<std::string> offered;
  };
  // A configured tool that already has the exit tool's name takes its place, so the name is
  // offered once and not twice.
  AgentConfig user_exit;
  user_exit.tools = {probe_tool("finish_workflow", probe)};
  AgentConfig finish_named_finish;
  // Here the finish tool and the exit tool would share one name, and again only one definition may
  // reach the model.
  finish_named_finish.add_finish_tool = true;
  finish_named_finish.finish_tool_name = "finish";
  AgentConfig none;
  none.no_finish_tool = true;
  AgentConfig empty_name;
  empty_name.finish_tool_name = "";
  const std::vector<Case> cases = {
      {"a user tool named finish_workflow", user_exit, {"finish_workflow"}},
      {"finish_tool_name finish with add_finish_tool", finish_named_finish, {"finish"}},
      {"no_finish_tool", none, {}},
      {"an empty name is a name", empty_name, {""}},
  };
  for (const auto& c : cases) {
    auto model = std::make_shared<YieldingScriptedModel>(std::vector<LlmResult<CompletionResponse>>{text_answer("x")});
    // This entry point takes no callback; the tool list is built the same way without one.
    auto result = testing::run(run_agent(model, {ChatMessage::user("hi")}, c.config));
    ASSERT_TRUE(result) << c.label;
    EXPECT_EQ(tool_names(model->requests[0]), c.offered) << c.label;
  }
}

TEST(AgentLoop, UnknownToolFailsBeforeAnyToolRuns) {
  // The first call names a known tool and the second does not. All names are checked before
  // anything starts, so the good call leaves no trace in the probe and no tool_called event is
  // sent.
  auto model = std::make_shared<YieldingScriptedModel>(
      std::vector<LlmResult<CompletionResponse>>{calls_answer({tool_call("c1", "a"), tool_call("c2", "search")})});
  auto probe = std::make_shared<Probe>();
  AgentConfig config;
  config.tools = {probe_tool("a", probe)};
  auto outcome = run_with_events(model, config);
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().display(), "tool error: unknown tool: search");
  EXPECT_TRUE(probe->started.empty());
  EXPECT_TRUE(outcome.events.empty());
}

TEST(AgentLoop, ToolErrorsAfterEveryCallHasEnded) {
  const auto boom = TravikError::tool("boom");
  struct Case {
    const char* label;
    bool first_fails;
    std::vector<std::string> events;
  };
  // Results are reported in call order up to the first error. If a fails, b's success is never
  // reported even though b ended earlier; if b fails, a's result is still sent first. No
  // iteration_complete follows in either case.
  const std::vector<Case> cases = {
      {"first fails", true, {"tool_called 0 a", "tool_called 0 b"}},
      {"second fails", false, {"tool_called 0 a", "tool_called 0 b", R"(tool_result 0 a "ok")"}},
  };
  for (const auto& c : cases) {
    auto model = std::make_shared<YieldingScriptedModel>(
        std::vector<LlmResult<CompletionResponse>>{calls_answer({tool_call("c1", "a"), tool_call("c2", "b")})});
    auto probe = std::make_shared<Probe>();
    AgentConfig config;
    // Tool a gives way three times and b once, so b ends first. In the first case this shows that
    // a finished call does not jump ahead of a failed one that was asked for earlier.
    config.tools = {probe_tool("a", probe, "ok", c.first_fails ? std::optional(boom) : std::nullopt, 3),
                    probe_tool("b", probe, "ok", c.first_fails ? std::nullopt : std::optional(boom), 1)};
    auto outcome = run_with_events(model, config);
    ASSERT_FALSE(outcome.result) << c.label;
    EXPECT_EQ(outcome.result.error().display(), "tool error: boom") << c.label;
    EXPECT_EQ(probe->ended.size(), 2u) << c.label << ": every execution ends before the error is reported";
    EXPECT_EQ(outcome.events, c.events) << c.label;
  }
}

TEST(AgentLoop, RunsOnTheRuntime) {
  auto model = std::make_shared<YieldingScriptedModel>(std::vector<LlmResult<CompletionResponse>>{
      calls_answer({tool_call("c1", "t"), tool_call("c2", "t"), tool_call("c3", "t")}), text_answer("done")});
  auto probe = std::make_shared<Probe>();
  AgentConfig config;
  config.tools = {probe_tool("t", probe)};
  // Three calls against a limit of 2, each giving way twice, so two of them overlap and the third
  // has to wait. The expected maximum is exactly 2.
  config.tool_concurrency = 2;
  std::vector<std::string> events;
  auto result = runtime::block_on(run_agent_with_callback(
      model, {ChatMessage::user("hi")}, config, [&events](AgentEvent event) { events.push_back(describe(event)); }));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(probe->max_in_flight, 2);
  // Three tool_called, three tool_result and one iteration_complete for round 0, plus one
  // iteration_complete for the final answer: 3 + 3 + 1 + 1 = 8.
  EXPECT_EQ(events.size(), 8u);
  EXPECT_EQ(result->messages.size(), 5u);
}

TEST(AgentLoop, ModelErrorIsReturnedUnchanged) {
  // The first answer runs a tool, so the failure comes from the second model call. The whole run
  // then yields that error, with its own kind, and not the rounds completed so far.
  auto model = std::make_shared<YieldingScriptedModel>(std::vector<LlmResult<CompletionResponse>>{
      calls_answer({tool_call("c1", "a")}), fail(TravikError::auth("bad key"))});
  auto probe = std::make_shared<Probe>();
  AgentConfig config;
  config.tools = {probe_tool("a", probe)};
  auto result = testing::run(run_agent(model, {ChatMessage::user("hi")}, config));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), TravikError::Kind::Auth);
}

TEST(AgentLoop, ToolConcurrency) {
  struct Case {
    std::uint64_t limit;
    int calls;
    int max_in_flight;
  };
  // A limit of 0 means no limit, so all 40 calls overlap. The largest 64-bit value has to act like
  // a limit above the number of calls, which rules out using it as a size or adding to it without
  // care for overflow.
  for (const auto& c :
       {Case{0, 40, 40}, Case{1, 5, 1}, Case{3, 10, 3}, Case{std::numeric_limits<std::uint64_t>::max(), 4, 4}}) {
    std::vector<ToolCall> calls;
    for (int call_idx = 0; call_idx < c.calls; ++call_idx) {
      // Later calls finish sooner, so completion order is the reverse of call order.
      calls.push_back(tool_call("c" + std::to_string(call_idx), "t",
                                {{"tag", std::to_string(call_idx)}, {"yields", c.calls - call_idx}}));
    }
    auto model = std::make_shared<YieldingScriptedModel>(
        std::vector<LlmResult<CompletionResponse>>{calls_answer(calls), text_answer("done")});
    auto probe = std::make_shared<Probe>();
    AgentConfig config;
    config.tools = {probe_tool("t", probe)};
    config.tool_concurrency = c.limit;
    auto outcome = run_with_events(model, config);
    ASSERT_TRUE(outcome.result) << "limit " << c.limit;
    // Every call gives way at least once, the last one included, since calls - call_idx never
    // falls below 1. Without that the unlimited case could not reach 40 at once.
    EXPECT_EQ(probe->max_in_flight, c.max_in_flight) << "limit " << c.limit;
    std::vector<std::string> in_call_order;
    for (int call_idx = 0; call_idx < c.calls; ++call_idx) in_call_order.push_back("t:" + std::to_string(call_idx));
    EXPECT_EQ(probe->started, in_call_order) << "executions start in call order";
    const auto& history = outcome.result->messages;
    for (int call_idx = 0; call_idx < c.calls; ++call_idx) {
      // The first two entries are the user message and the assistant turn, so the message for call
      // n sits at 2 + n.
      EXPECT_EQ(history[2 + call_idx].tool_call_id, "c" + std::to_string(call_idx)) << "tool messages in call order";
    }
  }
}

TEST(AgentLoop, UsageAndCostTotals) {
  auto with = [](CompletionResponse response, std::optional<TokenUsage> usage, std::optional<double> cost) {
    response.usage = usage;
    response.cost = cost;
    return response;
  };
  // This is 295 below the largest 32-bit value, so one count fits but the sum of two does not.
  const std::uint32_t big = 4294967000u;
  auto model = std::make_shared<YieldingScriptedModel>(std::vector<LlmResult<CompletionResponse>>{
      with(calls_answer({tool_call("c1", "t")}), TokenUsage{big, 1, big}, 0.25),
      with(calls_answer({tool_call("c2", "t")}), std::nullopt, std::nullopt),
      with(text_answer("done"), TokenUsage{big, 2, 5}, 0.5),
  });
  auto probe = std::make_shared<Probe>();
  AgentConfig config;
  config.tools = {probe_tool("t", probe)};
  auto result = testing::run(run_agent(model, {ChatMessage::user("hi")}, config));
  ASSERT_TRUE(result);
  ASSERT_TRUE(result->total_usage);
  EXPECT_EQ(result->total_usage->prompt_tokens, 4294967295u);  // saturates instead of wrapping
  // 1 + 2: the middle answer reports no usage and adds nothing, and the final answer is counted
  // although it runs no tools.
  EXPECT_EQ(result->total_usage->completion_tokens, 3u);
  // The reported totals are added up on their own, big + 5, and not worked out again from prompt
  // and completion tokens; that sum would already exceed the range.
  EXPECT_EQ(result->total_usage->total_tokens, big + 5);
  // 0.25 and 0.5 are exact in binary, so the sum can be compared with plain equality.
  EXPECT_EQ(result->total_cost, 0.75);
}

TEST(AgentLoop, EarlierToolOfOneNameRuns) {
  auto first = std::make_shared<Probe>();
  auto second = std::make_shared<Probe>();
  auto model = std::make_shared<YieldingScriptedModel>(
      std::vector<LlmResult<CompletionResponse>>{calls_answer({tool_call("c", "t")}), text_answer("x")});
  AgentConfig config;
  // Both tools are offered to the model under the same name, but a call goes to the first match in
  // config order.
  config.tools = {probe_tool("t", first), probe_tool("t", second)};
  auto result = testing::run(run_agent(model, {ChatMessage::user("hi")}, config));
  ASSERT_TRUE(result);
  EXPECT_EQ(first->started.size(), 1u);
  EXPECT_TRUE(second->started.empty());
  EXPECT_EQ(tool_names(model->requests[0]), (std::vector<std::string>{"t", "t", "finish_workflow"}));
}

TEST(AgentEvents, ThrowingCallbackIsLoggedAndChangesNothing) {
  auto script = [] {
    return std::vector<LlmResult<CompletionResponse>>{calls_answer({tool_call("c1", "t")}), text_answer("done")};
  };
  auto probe = std::make_shared<Probe>();
  AgentConfig config;
  config.tools = {probe_tool("t", probe)};
  // The reference run has no callback and comes before the capture starts, so the lines captured
  // below belong to the second run alone.
  auto quiet =
      testing::run(run_agent(std::make_shared<YieldingScriptedModel>(script()), {ChatMessage::user("hi")}, config));

  testing::DiagCapture capture(diag::Level::warn);
  int calls = 0;
  // The sink counts before it throws, so the count shows that events keep coming after the first
  // failure.
  auto sink = [&calls](AgentEvent) {
    ++calls;
    throw std::runtime_error("callback broke");
  };
  auto loud = testing::run(run_agent_with_callback(std::make_shared<YieldingScriptedModel>(script()),
                                                   {ChatMessage::user("hi")}, config, sink));
  ASSERT_TRUE(quiet);
  ASSERT_TRUE(loud);
  // tool_called, tool_result and iteration_complete for round 0, then iteration_complete for the
  // final answer. Each of the four throws and leaves one warning.
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(loud->messages, quiet->messages);
  EXPECT_EQ(loud->response, quiet->response);
  EXPECT_EQ(loud->iterations, quiet->iterations);
  const auto lines = capture.take();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], R"(WARN travik_llm::agent: agent event callback failed iteration=0 event="tool_called" )"
                      R"(model="scripted-model" error="callback broke")");
}

TEST(AgentLoop, DroppingTheRunDropsItsToolExecutions) {
  // The test drives its own context, so it can halt the run while the tools are suspended and
  // cancel it at that point.
  asio::io_context io;
  int waiting = 0;
  int dropped = 0;
  ToolDefinition definition{"slow", "waits", BoxedJson(Json::object())};
  auto slow = std::make_shared<FunctionTool>(definition, [&](BoxedJson) -> asio::awaitable<LlmResult<ToolOutput>> {
    ++waiting;
    // An hour is far longer than the test, so the wait is meant to end by cancellation only.
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
    // The tuple form hands back the error code where the plain awaitable would throw, so the
    // handler goes on and can count its own cancellation.
    auto [ec] = co_await forever.async_wait(travik::runtime::use_tuple);
    if (ec) ++dropped;
    co_return ToolOutput{};
  });
  auto model = std::make_shared<YieldingScriptedModel>(std::vector<LlmResult<CompletionResponse>>{
      calls_answer({tool_call("c1", "slow"), tool_call("c2", "slow"), tool_call("c3", "slow")})});
  AgentConfig config;
  config.tools = {slow};
  config.tool_concurrency = 2;
  asio::cancellation_signal cancel;
  bool failed = false;
  // co_spawn listens on the slot bound to its completion handler, so emitting the signal cancels
  // the whole run. The handler's exception pointer is how the test learns that the run ended by a
  // throw and not with a result.
  asio::co_spawn(io, run_agent(model, {ChatMessage::user("hi")}, config),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error, LlmResult<AgentResult>) {
                   failed = error != nullptr;
                 }));
  // poll runs whatever is ready and never waits for a timer. Once it returns 0, two tools are
  // waiting on their timers and the third call is held back by the limit.
  while (io.poll() > 0) {
  }
  EXPECT_EQ(waiting, 2);
  // A coroutine started by co_spawn accepts only terminal cancellation by default, so a weaker
  // type might not reach the run.
  cancel.emit(asio::cancellation_type::terminal);
  // The pending timers count as outstanding work, so the polling did not stop the context and run
  // needs no restart. It returns when no work is left; a timer missed by the cancellation would
  // hold it for the full hour.
  io.run();
  EXPECT_TRUE(failed);
  EXPECT_EQ(dropped, 2);
  EXPECT_EQ(waiting, 2) << "the call waiting for a permit never starts";
}

}  // namespace
}  // namespace travik::llm::agent

#pragma once
// Small native workflows for pipeline tests: one-step workflows computing their result from the input,
// workflows that wait at a gate the test opens, that report usage, or that fail; and helpers to run a
// pipeline to its outcome.

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "base/runtime/runtime.h"
#include "pipeline/pipeline.h"
#include "support/workflow_fixture.h"
#include "workflow/usage_stream_event.h"

namespace travik::testing {

namespace pl = travik::pipeline;

// A workflow whose one step stops with fn(input).
inline std::shared_ptr<wf::Workflow> compute(std::string name, std::function<Json(const Json&)> fn) {
  return build(
      wf::WorkflowBuilder(std::move(name)).step(relay("compute", "travik::StartEvent", [fn](const Json& start) {
        return stop(fn(start.value("data", Json())));
      })));
}

inline std::shared_ptr<wf::Workflow> constant(std::string name, Json value) {
  return compute(std::move(name), [value](const Json&) { return value; });
}

// A latch the test opens; workflows waiting at it count how many have arrived.
struct Gate {
  std::atomic<bool> open{false};
  std::atomic<int> arrived{0};
  void wait_arrived(int count) const {
    while (arrived.load() < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

// A workflow that waits at `gate`, then stops with fn(input).
inline std::shared_ptr<wf::Workflow> gated(std::string name, std::shared_ptr<Gate> gate,
                                           std::function<Json(const Json&)> fn) {
  return build(wf::WorkflowBuilder(std::move(name))
                   .no_timeout()
                   .step(step("wait", {"travik::StartEvent"},
                              [gate, fn](events::BoxedEvent start, wf::Context) -> asio::awaitable<wf::StepResult> {
                                gate->arrived.fetch_add(1);
                                while (!gate->open.load()) {
                                  // A cancelled wait means the run was aborted.
                                  if (!co_await runtime::sleep_for(std::chrono::milliseconds(1))) {
                                    co_return fail(wf::WorkflowError::aborted());
                                  }
                                }
                                co_return wf::StepOutput::single(stop(fn(start->to_json().value("data", Json()))));
                              })));
}

inline events::UsageEvent usage(std::uint32_t prompt, std::uint32_t completion, std::optional<double> cost) {
  events::UsageEvent u;
  u.provider = "test";
  u.model = "m";
  u.tokens.prompt_tokens = prompt;
  u.tokens.completion_tokens = completion;
  u.tokens.total_tokens = prompt + completion;
  u.cost_usd = cost;
  return u;
}

// A workflow that publishes the given usage records on its stream, then stops with `value`.
inline std::shared_ptr<wf::Workflow> gated(std::string name, std::shared_ptr<Gate> gate, Json value) {
  return gated(std::move(name), std::move(gate), [value](const Json&) { return value; });
}

inline std::shared_ptr<wf::Workflow> reporting(std::string name, std::vector<events::UsageEvent> records, Json value) {
  return build(wf::WorkflowBuilder(std::move(name))
                   .step(step("report", {"travik::StartEvent"},
                              [records, value](events::BoxedEvent, wf::Context ctx) -> asio::awaitable<wf::StepResult> {
                                for (const auto& r : records) {
                                  co_await ctx.write_event_to_stream(std::make_unique<wf::UsageStreamEvent>(r));
                                }
                                co_return wf::StepOutput::single(stop(value));
                              })));
}

// A workflow whose step fails with `message`.
inline std::shared_ptr<wf::Workflow> failing(std::string name, std::string message) {
  return build(wf::WorkflowBuilder(std::move(name))
                   .step(step("boom", {"travik::StartEvent"},
                              [message](events::BoxedEvent, wf::Context) -> asio::awaitable<wf::StepResult> {
                                co_return fail(wf::WorkflowError::other(message));
                              })));
}

inline pl::Stage stage(std::string name, std::shared_ptr<wf::Workflow> workflow,
                       std::shared_ptr<const pl::InputMapper> mapper = nullptr,
                       std::shared_ptr<const pl::Condition> condition = nullptr) {
  return pl::Stage{std::move(name), std::move(workflow), std::move(mapper), std::move(condition)};
}

inline std::shared_ptr<const pl::Pipeline> build_pipeline(pl::PipelineBuilder builder) {
  auto built = std::move(builder).build();
  if (!built) throw std::runtime_error(built.error().display());
  return *built;
}

inline Result<pl::PipelineResult, pl::PipelineError> run_pipeline(const pl::Pipeline& pipeline,
                                                                  Json input = Json::object()) {
  return runtime::block_on(pl::PipelineHandler::result(pipeline.start(std::move(input))));
}

}  // namespace travik::testing

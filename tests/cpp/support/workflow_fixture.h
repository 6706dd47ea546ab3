#pragma once
// Small building blocks for workflow engine tests: events by name, steps from lambdas, and running a
// workflow to its result on the runtime.

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/runtime/runtime.h"
#include "events/builtin_events.h"
#include "workflow/context.h"
#include "workflow/workflow.h"

namespace travik::testing {

namespace wf = travik::workflow;

inline events::BoxedEvent event(std::string type, Json data = Json::object()) {
  return std::make_unique<events::DynamicEvent>(std::move(type), std::move(data));
}

inline events::BoxedEvent stop(Json result) { return std::make_unique<events::StopEvent>(std::move(result)); }

using StepFn = std::function<asio::awaitable<wf::StepResult>(events::BoxedEvent, wf::Context)>;

inline wf::StepRegistration step(std::string name, std::vector<std::string_view> accepts, StepFn fn,
                                 std::size_t max_concurrency = 0, std::optional<wf::Duration> timeout = std::nullopt) {
  return wf::StepRegistration::make(std::move(name), std::move(accepts), std::move(fn), max_concurrency, timeout);
}

// A step that maps its event's data to one output event.
inline wf::StepRegistration relay(std::string name, std::string_view accepts,
                                  std::function<events::BoxedEvent(const Json&)> emit) {
  return step(std::move(name), {accepts},
              [emit](events::BoxedEvent in, wf::Context) -> asio::awaitable<wf::StepResult> {
                co_return wf::StepOutput::single(emit(in->to_json()));
              });
}

inline std::shared_ptr<wf::Workflow> build(wf::WorkflowBuilder builder) {
  auto built = std::move(builder).build();
  if (!built) throw std::runtime_error(built.error().display());
  return *built;
}

// The run's result as the terminal event's JSON result, or the error.
inline Result<Json, wf::WorkflowError> run_workflow(const wf::Workflow& workflow, Json input = Json::object()) {
  return runtime::block_on([&]() -> asio::awaitable<Result<Json, wf::WorkflowError>> {
    auto handler = workflow.run(std::move(input));
    if (!handler) co_return fail(handler.error());
    auto result = co_await wf::WorkflowHandler::result(std::move(*handler));
    if (!result) co_return fail(result.error());
    co_return events::event_cast<events::StopEvent>(*result->event)->result.get();
  }());
}

template <class T>
T block(asio::awaitable<T> task) {
  return runtime::block_on(std::move(task));
}

}  // namespace travik::testing

#pragma once
// What a workflow is made of before it runs: step registrations (an async step function with its limits),
// sub-workflow steps, and the routing entry that holds any of the three. Step functions, mappers and input
// handlers are type-erased callables, so a binding layer can supply its own.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/fwd.h"
#include "base/result.h"
#include "base/runtime/semaphore.h"
#include "events/builtin_events.h"
#include "events/event.h"
#include "base/retry/retry_config.h"
#include "workflow/workflow_error.h"

namespace travik::workflow {

class Context;
class Workflow;

using events::BoxedEvent;
using Duration = std::chrono::nanoseconds;
using SharedRetryConfig = std::shared_ptr<const retry::RetryConfig>;

// The value of a successful step: one event, several, or none.
struct StepOutput {
  std::variant<BoxedEvent, std::vector<BoxedEvent>, std::monostate> value{std::monostate{}};
  static StepOutput single(BoxedEvent event) { return StepOutput{std::move(event)}; }
  static StepOutput multiple(std::vector<BoxedEvent> events) { return StepOutput{std::move(events)}; }
  static StepOutput none() { return StepOutput{}; }
};

using StepResult = Result<StepOutput, WorkflowError>;
using StepHandler = std::function<asio::awaitable<StepResult>(BoxedEvent event, Context context)>;
using InputHandler = std::function<asio::awaitable<Result<events::InputResponseEvent, WorkflowError>>(
    events::InputRequestEvent request)>;

// A handler started on the thread that dispatches it: its result when it ended there, or the rest of the
// call to await.
using StepStart = std::variant<StepResult, asio::awaitable<StepResult>>;

// Supplied by a binding layer for a handler that can start on the thread dispatching it (the run's home), so
// a step that ends at once needs no task of its own. `ready(context)` tells whether it can start here and now
// for the run that `context` belongs to.
class StepStarter {
 public:
  virtual ~StepStarter() = default;
  virtual bool ready(const Context& context) const = 0;
  virtual StepStart start(BoxedEvent event, Context context) const = 0;
};

// Called once with the result of a handler that was handed off, on the thread the handler ended on (the run's home
// thread, or the thread it ran on).
using StepDone = std::move_only_function<void(StepResult)>;

// Supplied by a binding layer for a handler that runs on a thread of its own choosing (a plain function run off the
// run's home thread), so a step handed off needs no task, strand or coroutine frame of its own. `ready(context)`
// tells whether the run that `context` belongs to can be served so now.
class StepHandOff {
 public:
  virtual ~StepHandOff() = default;
  virtual bool ready(const Context& context) const = 0;
  // Takes the call and never throws: `done` runs later with the handler's result (a failure included), without
  // the binding layer's locks, or is dropped unrun when the home is gone.
  virtual void hand_off(BoxedEvent event, Context context, StepDone done) const noexcept = 0;
};

enum class SessionPausePolicy : std::uint8_t { PickleOrError, PickleOrSerialize, WarnDrop, HardError };
enum class JoinStrategy : std::uint8_t { WaitAll, FirstCompletes };

struct StepRegistration {
  std::string name;
  std::vector<std::string_view> accepts;  // interned event-type names
  std::vector<std::string_view> emits;    // informational
  std::optional<Duration> timeout;
  std::shared_ptr<const StepHandler> handler;
  std::size_t max_concurrency = 0;                // 0: unlimited
  std::shared_ptr<runtime::Semaphore> semaphore;  // present exactly when max_concurrency > 0
  SharedRetryConfig retry_config;
  // The step's task runs on its run's home executor when the run has one (a step whose handler lives on
  // that thread); otherwise on the worker pool.
  bool runs_at_home = false;
  // Starts the handler on the dispatching thread; used, when ready, for a step without a concurrency limit
  // or deadline that runs at home.
  std::shared_ptr<const StepStarter> starter;
  // Hands the handler off and settles the step when it reports back; used like `starter`, in its place.
  std::shared_ptr<const StepHandOff> hand_off;

  // A registration with its semaphore made from max_concurrency; accepted and emitted names are interned.
  static StepRegistration make(std::string name, std::vector<std::string_view> accepts, StepHandler handler,
                               std::size_t max_concurrency = 0, std::optional<Duration> timeout = std::nullopt,
                               std::vector<std::string_view> emits = {}, SharedRetryConfig retry_config = nullptr);
};

struct SubWorkflowStep {
  std::string name;
  std::vector<std::string_view> accepts;
  std::vector<std::string_view> emits;
  std::optional<Duration> timeout;
  std::shared_ptr<const Workflow> workflow;
  std::shared_ptr<const std::function<Json(const events::Event&)>> input_mapper;
  std::shared_ptr<const std::function<BoxedEvent(const Json&)>> output_mapper;
  SharedRetryConfig retry_config;

  // Sets the mappers of a child that takes the routed event's JSON form and whose result comes back as a
  // "{name}::output" event carrying it: the output's type follows from the name alone, whatever `emits` says.
  void map_events_as_json();
};

struct ParallelSubWorkflowsStep {
  std::string name;
  std::vector<std::string_view> accepts;
  std::vector<std::string_view> emits;
  std::vector<SubWorkflowStep> branches;
  JoinStrategy join_strategy = JoinStrategy::WaitAll;
};

// A routing entry. Copies share handlers, semaphores, child workflows and policies.
using WorkflowStep = std::variant<StepRegistration, SubWorkflowStep, ParallelSubWorkflowsStep>;

const std::string& step_name(const WorkflowStep& step);
const std::vector<std::string_view>& step_accepts(const WorkflowStep& step);

}  // namespace travik::workflow

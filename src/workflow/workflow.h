#pragma once
// Workflow: a built, immutable workflow definition (its routing table and run options), and the
// WorkflowBuilder that checks and assembles one. A built workflow may run any number of times at once.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/runtime/runtime.h"
#include "workflow/handler.h"
#include "workflow/step.h"

namespace travik::workflow {

using RoutingTable = std::unordered_map<std::string, std::vector<WorkflowStep>>;

// A routing table with an index by the address of each accepted name's permanent text (interned, or a
// built-in event's own name), so routing an event costs no hash of its name; other texts fall back to the
// table.
class Routes {
 public:
  explicit Routes(RoutingTable table = {});
  const RoutingTable& table() const { return table_; }
  // The steps accepting `type`, or null.
  const std::vector<WorkflowStep>* find(std::string_view type) const;

 private:
  struct Known {
    const char* text = nullptr;  // null: an empty slot
    std::size_t size = 0;
    const std::vector<WorkflowStep>* steps = nullptr;
  };
  void add_known(std::string_view text, const std::vector<WorkflowStep>* steps);
  std::size_t slot_of(const char* text) const;
  RoutingTable table_;
  std::vector<Known> by_text_;  // open addressing, a power of two in size and at most half full
};

// The most levels of workflows running inside one another through sub-workflow steps, the outermost
// included. Building, running and dropping a nest cost native stack per level, so the bound keeps a nest
// far from the end of even a small thread stack; a deeper nest (or a workflow nested in itself) is refused
// when it is built.
inline constexpr std::size_t kMaxSubWorkflowDepth = 100;
// The refusal's text (a validation failure).
std::string sub_workflow_depth_text();

// Rebuilds a serialized session reference on resume.
using SessionRefDeserializerFn = Result<SerializableHandle, SessionRefError> (*)(const std::vector<std::uint8_t>&);
using DeserializerTable = std::unordered_map<std::string, SessionRefDeserializerFn>;

class Workflow {
 public:
  std::string name;
  std::optional<Duration> timeout;
  SharedRetryConfig retry_config;
  std::shared_ptr<const InputHandler> input_handler;
  bool auto_publish_events = true;
  SessionPausePolicy session_pause_policy = SessionPausePolicy::PickleOrError;
  // Levels of workflows in this one's deepest nest of sub-workflows, itself included (1: none).
  std::size_t nesting_depth = 1;
  // Where each run's loop and its home steps run: a serial executor (a binding layer's thread), or the
  // worker pool when absent. Sub-workflows and other steps always run on the pool.
  std::optional<runtime::Executor> home;
  // Handed to each run's context as its `extension`: what a binding layer bound this workflow's runs to.
  std::shared_ptr<void> run_extension;

  // The steps by the event type they accept, fixed once built: runs share this one table.
  [[nodiscard]] const RoutingTable& routes() const { return routes_->table(); }
  // Whether it has steps (sub-workflow steps aside) and every one of them runs at home: its runs can then be
  // homed on the executor their steps live on.
  [[nodiscard]] bool steps_run_at_home() const;

  // Starts a run whose context owns a fresh registry. Callable from any thread.
  [[nodiscard]] Result<WorkflowHandler, WorkflowError> run(Json input) const;
  // Starts a run that shares a lent registry; `pipeline_retry` fills the run's pipeline retry scope.
  [[nodiscard]] Result<WorkflowHandler, WorkflowError> run_with_registry(
      Json input, SharedRegistry registry, SharedRetryConfig pipeline_retry = nullptr) const;

  // Starts a new run from a snapshot: its state, collected events and metadata restored, its serialized
  // session references rebuilt, its pending events queued.
  [[nodiscard]] static asio::awaitable<Result<WorkflowHandler, WorkflowError>> resume(
      WorkflowSnapshot snapshot, std::vector<StepRegistration> steps, std::optional<Duration> timeout,
      DeserializerTable deserializers);

 private:
  friend class WorkflowBuilder;
  Result<WorkflowHandler, WorkflowError> start(Json input, SharedRegistry lent, SharedRetryConfig pipeline_retry) const;
  std::shared_ptr<const Routes> routes_ = std::make_shared<const Routes>();
};

class WorkflowBuilder {
 public:
  explicit WorkflowBuilder(std::string name) : name_(std::move(name)) {}

  WorkflowBuilder step(StepRegistration registration) &&;
  WorkflowBuilder add_subworkflow_step(SubWorkflowStep step) &&;
  WorkflowBuilder add_parallel_subworkflows(ParallelSubWorkflowsStep step) &&;
  WorkflowBuilder timeout(Duration timeout) &&;
  WorkflowBuilder no_timeout() &&;
  WorkflowBuilder retry_config(retry::RetryConfig config) &&;
  WorkflowBuilder input_handler(std::shared_ptr<const InputHandler> handler) &&;
  WorkflowBuilder auto_publish_events(bool enabled) &&;
  WorkflowBuilder session_pause_policy(SessionPausePolicy policy) &&;
  WorkflowBuilder home(runtime::Executor serial) &&;
  [[nodiscard]] Result<std::shared_ptr<Workflow>, WorkflowError> build() &&;

 private:
  std::string name_;
  std::vector<WorkflowStep> steps_;
  std::optional<Duration> timeout_ = std::chrono::seconds(300);
  SharedRetryConfig retry_config_;
  std::shared_ptr<const InputHandler> input_handler_;
  bool auto_publish_events_ = true;
  SessionPausePolicy session_pause_policy_ = SessionPausePolicy::PickleOrError;
  std::optional<runtime::Executor> home_;
};

}  // namespace travik::workflow

#pragma once
// A pipeline: a named, validated list of stages, each running one workflow, or several side by side as the
// branches of a parallel stage. Stage callbacks (condition, input mapper) and the two persistence callbacks
// are shared, type-erased, awaitable callables, so a binding layer can back them with functions of its own,
// plain or asynchronous. PipelineState is what conditions and input mappers read while a run goes on.
//
//   auto pipeline = PipelineBuilder("etl").stage(Stage{"load", load_workflow}).stage(...).build();
//   PipelineHandler handler = pipeline->start(input);          // from a runtime task
//   auto result = co_await PipelineHandler::result(std::move(handler));

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/boxed_json.h"
#include "base/result.h"
#include "base/retry/retry_config.h"
#include "pipeline/handler.h"
#include "pipeline/pipeline_error.h"
#include "pipeline/records.h"
#include "workflow/step.h"
#include "workflow/workflow.h"

namespace travik::pipeline {

using Duration = std::chrono::nanoseconds;
using workflow::JoinStrategy;

// The state of one run, lent read-only to conditions and input mappers.
struct PipelineState {
  // Stage name to output, in the order the outputs were first recorded.
  std::vector<std::pair<std::string, BoxedJson>> stage_outputs;
  BoxedJson shared_state;  // an object
  BoxedJson input;
  double cost_total_usd = 0.0;
  events::TokenUsage usage_total;

  // The output recorded under `name`, or null when there is none.
  const Json* output_of(std::string_view name) const;
  // Inserts or replaces (an existing entry keeps its place).
  void record_output(const std::string& name, Json output);
  // The most recently inserted output, or the input when there is none.
  const Json& last_output() const;
};

using Condition = std::function<asio::awaitable<bool>(const PipelineState&)>;
using InputMapper = std::function<asio::awaitable<Json>(const PipelineState&)>;
using PersistCallback = std::function<asio::awaitable<Result<void, PipelineError>>(PipelineSnapshot)>;
using PersistJsonCallback = std::function<asio::awaitable<Result<void, PipelineError>>(std::string)>;

// Adapters for plain (non-awaiting) callables.
std::shared_ptr<const Condition> sync_condition(std::function<bool(const PipelineState&)> fn);
std::shared_ptr<const InputMapper> sync_input_mapper(std::function<Json(const PipelineState&)> fn);

struct Stage {
  std::string name;
  std::shared_ptr<const workflow::Workflow> workflow;
  std::shared_ptr<const InputMapper> input_mapper;  // absent: the last output, else the run's input
  std::shared_ptr<const Condition> condition;       // absent: the stage always runs
};

struct ParallelStage {
  std::string name;
  std::vector<Stage> branches;
  JoinStrategy join_strategy = JoinStrategy::WaitAll;
};

using PipelineStage = std::variant<Stage, ParallelStage>;
const std::string& stage_name(const PipelineStage& stage);

class Pipeline {
 public:
  std::string name;
  std::vector<PipelineStage> stages;
  std::optional<Duration> timeout_per_stage;
  std::optional<Duration> total_timeout;
  std::shared_ptr<const PersistCallback> on_persist;
  std::shared_ptr<const PersistJsonCallback> on_persist_json;
  // Handed to every workflow run of the pipeline as its pipeline retry scope.
  std::shared_ptr<const retry::RetryConfig> retry_config;

  // Starts a fresh run. Callable from any thread; the run goes on the worker pool.
  PipelineHandler start(Json input) const;
  // Starts a run from a snapshot: the stage at its index runs again from its beginning.
  [[nodiscard]] Result<PipelineHandler, PipelineError> resume(PipelineSnapshot snapshot) const;
  // Starts the executor of one run and returns its handler.
  PipelineHandler spawn_run(Json input, Uuid run_id, std::uint64_t start_index, std::vector<StageResult> completed,
                            SharedState shared_state, workflow::SharedRegistry registry) const;
};

class PipelineBuilder {
 public:
  explicit PipelineBuilder(std::string name) : name_(std::move(name)) {}

  PipelineBuilder stage(Stage stage) &&;
  PipelineBuilder parallel_stage(ParallelStage stage) &&;
  PipelineBuilder timeout_per_stage(Duration timeout) &&;
  PipelineBuilder total_timeout(Duration timeout) &&;
  PipelineBuilder on_persist(std::shared_ptr<const PersistCallback> callback) &&;
  PipelineBuilder on_persist_json(std::shared_ptr<const PersistJsonCallback> callback) &&;
  PipelineBuilder retry_config(retry::RetryConfig config) &&;
  // At least one stage, stage names unique, branch names unique within each parallel stage.
  [[nodiscard]] Result<std::shared_ptr<const Pipeline>, PipelineError> build() &&;

 private:
  Pipeline pipeline_;
  std::string name_;
};

}  // namespace travik::pipeline

// The pipeline definition: run state helpers, callback adapters and the builder's validation.
#include "pipeline/pipeline.h"

#include <nlohmann/json.hpp>

#include <unordered_set>

namespace travik::pipeline {

// Looks up and records stage outputs, wraps plain callables as awaitable ones, and assembles a
// pipeline whose names are checked in build(). Outputs sit in a vector searched by name, so their
// order stays available to last_output(). The builder's methods are rvalue-qualified and each
// moves the whole builder into its return value, so calls must be chained or the result kept.
// build() hands the finished pipeline out as a shared pointer to const.
const Json* PipelineState::output_of(std::string_view name) const {
  for (const auto& [stage, output] : stage_outputs) {
    if (stage == name) return &output.get();
  }
  return nullptr;
}

// Keeps names unique, since output_of() returns the first match. With "a" and "b" recorded,
// recording "a" again changes its value in place, so last_output() still gives "b".
void PipelineState::record_output(const std::string& name, Json output) {
  for (auto& [stage, existing] : stage_outputs) {
    if (stage == name) {
      existing = std::move(output);
      return;
    }
  }
  stage_outputs.emplace_back(name, std::move(output));
}

// The reference points into this state, so it must not be kept across a later record_output().
const Json& PipelineState::last_output() const {
  return stage_outputs.empty() ? input.get() : stage_outputs.back().second.get();
}

// fn runs to its end without suspending, so a slow callable holds the thread it runs on. The
// coroutine reads fn through the closure, so the returned pointer must stay alive until the await
// ends.
std::shared_ptr<const Condition> sync_condition(std::function<bool(const PipelineState&)> fn) {
  return std::make_shared<const Condition>(
      [fn = std::move(fn)](const PipelineState& state) -> asio::awaitable<bool> { co_return fn(state); });
}

std::shared_ptr<const InputMapper> sync_input_mapper(std::function<Json(const PipelineState&)> fn) {
  return std::make_shared<const InputMapper>(
      [fn = std::move(fn)](const PipelineState& state) -> asio::awaitable<Json> { co_return fn(state); });
}

const std::string& stage_name(const PipelineStage& stage) {
  if (const auto* sequential = std::get_if<Stage>(&stage)) return sequential->name;
  return std::get<ParallelStage>(stage).name;
}

PipelineBuilder PipelineBuilder::stage(Stage stage) && {
  pipeline_.stages.emplace_back(std::move(stage));
  return std::move(*this);
}
PipelineBuilder PipelineBuilder::parallel_stage(ParallelStage stage) && {
  pipeline_.stages.emplace_back(std::move(stage));
  return std::move(*this);
}
PipelineBuilder PipelineBuilder::timeout_per_stage(Duration timeout) && {
  pipeline_.timeout_per_stage = timeout;
  return std::move(*this);
}
PipelineBuilder PipelineBuilder::total_timeout(Duration timeout) && {
  pipeline_.total_timeout = timeout;
  return std::move(*this);
}
PipelineBuilder PipelineBuilder::on_persist(std::shared_ptr<const PersistCallback> callback) && {
  pipeline_.on_persist = std::move(callback);
  return std::move(*this);
}
PipelineBuilder PipelineBuilder::on_persist_json(std::shared_ptr<const PersistJsonCallback> callback) && {
  pipeline_.on_persist_json = std::move(callback);
  return std::move(*this);
}
PipelineBuilder PipelineBuilder::retry_config(retry::RetryConfig config) && {
  pipeline_.retry_config = std::make_shared<const retry::RetryConfig>(config);
  return std::move(*this);
}

Result<std::shared_ptr<const Pipeline>, PipelineError> PipelineBuilder::build() && {
  Pipeline pipeline = std::move(pipeline_);
  pipeline.name = std::move(name_);
  if (pipeline.stages.empty()) return fail(PipelineError::validation("pipeline must have at least one stage"));
  std::unordered_set<std::string> names;
  for (const auto& stage : pipeline.stages) {
    // Sequential and parallel stages share one set of names: a stage "load" and a parallel stage
    // "load" clash.
    if (!names.insert(stage_name(stage)).second) {
      return fail(PipelineError::validation("duplicate stage name: '" + stage_name(stage) + "'"));
    }
    // Two branches of one name would overwrite each other's output in the join.
    if (const auto* parallel = std::get_if<ParallelStage>(&stage)) {
      // A fresh set for each parallel stage, so two stages may both have a branch "x", and a
      // branch may carry a stage's name.
      std::unordered_set<std::string> branches;
      for (const auto& branch : parallel->branches) {
        if (!branches.insert(branch.name).second) {
          return fail(PipelineError::validation("duplicate branch name in stage '" + parallel->name + "': '" +
                                                branch.name + "'"));
        }
      }
    }
  }
  return std::make_shared<const Pipeline>(std::move(pipeline));
}

}  // namespace travik::pipeline

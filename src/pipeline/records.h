#pragma once
// The records through which a run is seen from outside: the snapshot of a run (what a paused run hands
// back and what a run resumes from), one stage's result, a workflow that was running inside a stage, the
// result of a completed run, and one event forwarded from a stage's workflow. The snapshot has a compact
// and an indented JSON text and a strict reader.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/boxed_json.h"
#include "base/result.h"
#include "base/time_text.h"
#include "base/uuid.h"
#include "events/event.h"
#include "events/token_usage.h"
#include "pipeline/pipeline_error.h"
#include "workflow/session_ref_registry.h"
#include "workflow/snapshot.h"

namespace travik::pipeline {

// Shared state of a run: text keys to JSON values (written in the map's order, which carries no meaning).
using SharedState = std::map<std::string, Json>;

struct StageResult {
  std::string name;
  BoxedJson output;  // null for a skipped stage
  bool skipped = false;
  std::uint64_t duration_ms = 0;
  std::optional<events::TokenUsage> usage;
  std::optional<double> cost_usd;
  friend bool operator==(const StageResult&, const StageResult&) = default;
};

struct ActiveWorkflowSnapshot {
  std::string stage_name;
  std::optional<std::string> branch_name;  // absent for a sequential stage
  workflow::WorkflowSnapshot workflow_snapshot;
  friend bool operator==(const ActiveWorkflowSnapshot&, const ActiveWorkflowSnapshot&) = default;
};

struct PipelineSnapshot {
  std::string pipeline_name;
  Uuid run_id;
  WideInstant timestamp{};
  std::uint64_t current_stage_index = 0;  // the stage that was running or about to run
  std::vector<StageResult> completed_stages;
  std::vector<ActiveWorkflowSnapshot> active_snapshots;
  SharedState shared_state;
  BoxedJson input;

  [[nodiscard]] Result<std::string, PipelineError> to_json() const;
  [[nodiscard]] Result<std::string, PipelineError> to_json_pretty() const;
  [[nodiscard]] static Result<PipelineSnapshot, PipelineError> from_json(std::string_view text);
  friend bool operator==(const PipelineSnapshot&, const PipelineSnapshot&) = default;
};

struct PipelineResult {
  std::string pipeline_name;
  Uuid run_id;
  BoxedJson final_output;
  std::vector<StageResult> stage_results;
  events::TokenUsage usage_total;
  double cost_total_usd = 0.0;
  SharedState shared_state;
  workflow::SharedRegistry session_refs;  // keeps the run's live objects alive
};

// One event of a stage's workflow run, tagged with where it came from; the executor's own progress
// events travel in the same record.
struct PipelineEvent {
  std::string stage_name;
  std::optional<std::string> branch_name;  // the branch of a parallel stage
  Uuid workflow_run_id;                    // always nil in events the engine makes
  std::shared_ptr<const events::Event> event;
};

}  // namespace travik::pipeline

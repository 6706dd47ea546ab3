#pragma once
// Running one stage of a pipeline run: its condition, its input, its workflow run (or one run per branch
// of a parallel stage, joined by the stage's strategy) with the pipeline's registry lent, the per-stage
// time limit, and the usage and cost its forwarders add up. Cancelling the task that awaits it stops the
// stage: its workflow runs are aborted.

#include <nlohmann/json.hpp>

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "base/diag/diagnostics.h"
#include "pipeline/forwarders.h"
#include "pipeline/pipeline.h"

namespace travik::pipeline {

struct StageOutcome {
  bool skipped = false;  // a sequential stage whose condition was false
  Json output;
  events::TokenUsage usage;
  double cost_usd = 0.0;
};

struct StageContext {
  std::shared_ptr<const PipelineState> state;
  PipelineEventSender events;
  std::optional<Duration> timeout_per_stage;
  workflow::SharedRegistry registry;
  std::shared_ptr<const retry::RetryConfig> retry_config;
  // The loop's "pipeline.stage" span, parent of the stage's own span.
  std::shared_ptr<diag::SpanRecord> stage_span;
};

asio::awaitable<Result<StageOutcome, PipelineError>> execute_stage(PipelineStage stage, StageContext context);

// True once `limit` has passed (a limit past what the clock can hold waits for ever); run and stage time
// limits race it.
asio::awaitable<bool> sleep_until_deadline(Duration limit);

// The output of a finished run: a stop event's result, else the terminal event's JSON form.
Json run_output(const events::Event& terminal);

}  // namespace travik::pipeline

#pragma once
// The diagnostics spans of a pipeline run: "pipeline.run" over the whole run, "pipeline.stage" over each
// stage the loop starts, and inside it "pipeline.stage.sequential" or "pipeline.stage.parallel" over the
// stage's own work. The executor and the stage run as tasks that hop threads, so each span names its parent
// explicitly and is entered only around code that does not suspend. A span nobody listens to costs one
// filter check: its fields are never built.
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/diag/diagnostics.h"
#include "pipeline/pipeline.h"

namespace travik::pipeline {

inline constexpr std::string_view kDiagTarget = "travik_pipeline::pipeline";

// "pipeline.run" with `pipeline_name` and `stage_count`; a root span.
diag::Span open_run_span(const Pipeline& pipeline);

// "pipeline.stage" with `stage_name` and `stage_index`, under the run span. The loop records
// `duration_ms` and `skipped` once the stage has ended.
diag::Span open_stage_span(const diag::Span& run, std::string_view stage_name, std::uint64_t index);

// "pipeline.stage.sequential" with `stage_name`, or "pipeline.stage.parallel" with `branch_count`, under
// the stage span (which may already be closed when a stopped stage's task starts late).
diag::Span open_stage_kind_span(const std::shared_ptr<diag::SpanRecord>& stage_span, const PipelineStage& stage);

}  // namespace travik::pipeline

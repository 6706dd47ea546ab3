// Opening the pipeline's spans with their fields.
#include "pipeline/pipeline_spans.h"

#include <variant>

namespace travik::pipeline {
namespace {

// Opens the run, stage and stage-kind spans, each from a static call site of its own. The run span
// gets no parent, the stage span takes the run's record, and the sequential or parallel span takes
// the stage's record, so they are opened in that order. Each function asks its call site first and
// returns an empty span when the span is not wanted.
constinit diag::Callsite kRunSite{diag::Level::info, kDiagTarget, "pipeline.run"};
constinit diag::Callsite kStageSite{diag::Level::info, kDiagTarget, "pipeline.stage"};
constinit diag::Callsite kSequentialSite{diag::Level::info, kDiagTarget, "pipeline.stage.sequential"};
constinit diag::Callsite kParallelSite{diag::Level::info, kDiagTarget, "pipeline.stage.parallel"};

}  // namespace

diag::Span open_run_span(const Pipeline& pipeline) {
  if (!kRunSite.span_wanted()) return {};
  return diag::Span::detached(
      kRunSite, nullptr,
      {diag::field("pipeline_name", pipeline.name), diag::field("stage_count", pipeline.stages.size())});
}

diag::Span open_stage_span(const diag::Span& run, std::string_view stage_name, std::uint64_t index) {
  if (!kStageSite.span_wanted()) return {};
  return diag::Span::detached(kStageSite, run.record_ptr(),
                              {diag::field("stage_name", stage_name), diag::field("stage_index", index)});
}

// Takes the stage's shared record instead of its Span, so the parent record stays alive for this
// call even if the Span object is gone. The wanted check follows the variant test because the two
// kinds have separate call sites.
diag::Span open_stage_kind_span(const std::shared_ptr<diag::SpanRecord>& stage_span, const PipelineStage& stage) {
  if (const auto* sequential = std::get_if<Stage>(&stage)) {
    if (!kSequentialSite.span_wanted()) return {};
    return diag::Span::detached(kSequentialSite, stage_span, {diag::field("stage_name", sequential->name)});
  }
  if (!kParallelSite.span_wanted()) return {};
  const auto& parallel = std::get<ParallelStage>(stage);
  return diag::Span::detached(kParallelSite, stage_span, {diag::field("branch_count", parallel.branches.size())});
}

}  // namespace travik::pipeline

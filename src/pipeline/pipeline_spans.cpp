// Opening the pipeline's spans with their fields.
#include "pipeline/pipeline_spans.h"

#include <string>
#include <variant>
#include <vector>

namespace travik::pipeline {

diag::Span open_run_span(const Pipeline& pipeline) {
  return diag::Span::open_under(nullptr, diag::Level::info, kDiagTarget, "pipeline.run", [&] {
    return std::vector<diag::Field>{diag::field("pipeline_name", pipeline.name),
                                    diag::field("stage_count", pipeline.stages.size())};
  });
}

diag::Span open_stage_span(const diag::Span& run, std::string_view stage_name, std::uint64_t index) {
  return diag::Span::open_under(run.record_ptr(), diag::Level::info, kDiagTarget, "pipeline.stage", [&] {
    return std::vector<diag::Field>{diag::field("stage_name", stage_name), diag::field("stage_index", index)};
  });
}

diag::Span open_stage_kind_span(const std::shared_ptr<diag::SpanRecord>& stage_span, const PipelineStage& stage) {
  if (const auto* sequential = std::get_if<Stage>(&stage)) {
    return diag::Span::open_under(stage_span, diag::Level::info, kDiagTarget, "pipeline.stage.sequential", [&] {
      return std::vector<diag::Field>{diag::field("stage_name", sequential->name)};
    });
  }
  const auto& parallel = std::get<ParallelStage>(stage);
  return diag::Span::open_under(stage_span, diag::Level::info, kDiagTarget, "pipeline.stage.parallel", [&] {
    return std::vector<diag::Field>{diag::field("branch_count", parallel.branches.size())};
  });
}

}  // namespace travik::pipeline

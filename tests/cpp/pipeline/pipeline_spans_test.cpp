// The diagnostics of a pipeline run: the span tree (run, stage, sequential or parallel stage), the fields
// each span opens with and records later, and the pipeline's log lines inside their spans.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/diag_capture.h"
#include "support/pipeline_fixture.h"
#include "support/span_collector.h"

using namespace travik;
using namespace travik::testing;
using pl::PipelineBuilder;

namespace {

constexpr std::string_view kPipelineTarget = "travik_pipeline::pipeline";

// The pipeline's own spans once the run's root span has closed, in closing order.
std::vector<ClosedSpan> pipeline_spans(SpanCollector& collector) {
  EXPECT_TRUE(collector.wait_closed("pipeline.run"));
  auto all = collector.take();
  std::erase_if(all, [](const ClosedSpan& s) { return s.target != kPipelineTarget; });
  return all;
}

TEST(PipelineSpans, RunStageAndKindSpansNestWithTheirFields) {
  SpanCollector collector;
  auto never = pl::sync_condition([](const pl::PipelineState&) { return false; });
  auto pipeline = build_pipeline(
      PipelineBuilder("spans")
          .stage(stage("first", constant("first", 1)))
          .parallel_stage(pl::ParallelStage{"fan",
                                            {stage("left", constant("l", 2)), stage("right", constant("r", 3)),
                                             stage("off", constant("o", 4), nullptr, never)},
                                            pl::JoinStrategy::WaitAll})
          .stage(stage("quiet", constant("q", 5), nullptr, never)));
  ASSERT_TRUE(run_pipeline(*pipeline));
  const auto spans = pipeline_spans(collector);

  const auto runs = spans_named(spans, "pipeline.run");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].parent, "");
  EXPECT_EQ(runs[0].fields, (std::map<std::string, std::string>{{"pipeline_name", "spans"}, {"stage_count", "3"}}));
  EXPECT_EQ(spans.back().name, "pipeline.run");  // closes last

  const auto stages = spans_named(spans, "pipeline.stage");
  ASSERT_EQ(stages.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> expected{
      {"first", "false"}, {"fan", "false"}, {"quiet", "true"}};
  for (std::size_t i = 0; i < stages.size(); ++i) {
    const auto& fields = stages[i].fields;
    EXPECT_EQ(stages[i].parent, "pipeline.run");
    EXPECT_EQ(fields.at("stage_name"), expected[i].first);
    EXPECT_EQ(fields.at("stage_index"), std::to_string(i));
    EXPECT_EQ(fields.at("skipped"), expected[i].second);
    ASSERT_TRUE(fields.contains("duration_ms"));
    EXPECT_TRUE(std::all_of(fields.at("duration_ms").begin(), fields.at("duration_ms").end(), ::isdigit));
    EXPECT_EQ(fields.size(), 4u);
  }

  const auto sequential = spans_named(spans, "pipeline.stage.sequential");
  ASSERT_EQ(sequential.size(), 2u);  // a skipped stage still runs inside its span
  for (const auto& [span, name] : {std::pair{sequential[0], "first"}, std::pair{sequential[1], "quiet"}}) {
    EXPECT_EQ(span.parent, "pipeline.stage");
    EXPECT_EQ(span.fields, (std::map<std::string, std::string>{{"stage_name", name}}));
  }
  const auto parallel = spans_named(spans, "pipeline.stage.parallel");
  ASSERT_EQ(parallel.size(), 1u);
  EXPECT_EQ(parallel[0].parent, "pipeline.stage");
  // Branches are counted before their conditions are tested.
  EXPECT_EQ(parallel[0].fields, (std::map<std::string, std::string>{{"branch_count", "3"}}));
  // Each stage's own span closes before the stage span around it.
  std::vector<std::string> order;
  for (const auto& s : spans) order.push_back(s.name);
  EXPECT_EQ(order, (std::vector<std::string>{"pipeline.stage.sequential", "pipeline.stage", "pipeline.stage.parallel",
                                             "pipeline.stage", "pipeline.stage.sequential", "pipeline.stage",
                                             "pipeline.run"}));
}

TEST(PipelineSpans, StageWorkflowRunsHangUnderTheirStage) {
  SpanCollector collector;
  auto pipeline = build_pipeline(
      PipelineBuilder("nested")
          .stage(stage("first", constant("first", 1)))
          .parallel_stage(pl::ParallelStage{
              "fan", {stage("left", constant("l", 2)), stage("right", constant("r", 3))}, pl::JoinStrategy::WaitAll}));
  ASSERT_TRUE(run_pipeline(*pipeline));
  ASSERT_TRUE(collector.wait_closed("pipeline.run"));
  auto spans = collector.take();
  std::map<std::string, std::string> parent_of_run;  // workflow name -> parent span name
  for (const auto& span : spans)
    if (span.name == "workflow.run") parent_of_run[span.fields.at("workflow_name")] = span.parent;
  EXPECT_EQ(parent_of_run, (std::map<std::string, std::string>{{"first", "pipeline.stage.sequential"},
                                                               {"l", "pipeline.stage.parallel"},
                                                               {"r", "pipeline.stage.parallel"}}));
}

TEST(PipelineSpans, FailedStageRecordsItsDurationButNotSkipped) {
  SpanCollector collector;
  auto pipeline = build_pipeline(PipelineBuilder("broken")
                                     .stage(stage("ok", constant("ok", 1)))
                                     .stage(stage("bad", failing("bad", "boom")))
                                     .stage(stage("never", constant("n", 2))));
  ASSERT_FALSE(run_pipeline(*pipeline));
  const auto stages = spans_named(pipeline_spans(collector), "pipeline.stage");
  ASSERT_EQ(stages.size(), 2u);  // the run ends at the failing stage
  EXPECT_EQ(stages[1].fields.at("stage_name"), "bad");
  EXPECT_TRUE(stages[1].fields.contains("duration_ms"));
  EXPECT_FALSE(stages[1].fields.contains("skipped"));
}

TEST(PipelineSpans, LogLinesCarryTheirSpans) {
  auto& log = capture_log();
  auto never = pl::sync_condition([](const pl::PipelineState&) { return false; });
  auto failing_persist = std::make_shared<const pl::PersistCallback>(
      [](pl::PipelineSnapshot) -> asio::awaitable<Result<void, pl::PipelineError>> {
        co_return fail(pl::PipelineError::persist_failed("disk full"));
      });
  ASSERT_TRUE(run_pipeline(*build_pipeline(
      PipelineBuilder("log").stage(stage("quiet", constant("q", 1), nullptr, never)).on_persist(failing_persist))));
  std::vector<std::string> lines;
  for (auto& line : log.take()) {
    if (line.find("travik_pipeline::pipeline: ") != std::string::npos) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 3u);
  const std::string run = "pipeline.run{pipeline_name=\"log\" stage_count=1}:";
  const std::string stage_span = "pipeline.stage{stage_name=\"quiet\" stage_index=0";
  EXPECT_EQ(lines[0], "2024-05-01T12:34:56.012345Z  INFO " + run + stage_span +
                          "}: travik_pipeline::pipeline: executing pipeline stage pipeline=\"log\" stage=\"quiet\" "
                          "index=0\n");
  EXPECT_EQ(lines[1], "2024-05-01T12:34:56.012345Z  INFO " + run + stage_span +
                          "}:pipeline.stage.sequential{stage_name=\"quiet\"}: travik_pipeline::pipeline: stage "
                          "skipped (condition false) stage=\"quiet\"\n");
  // The warning comes after the stage's duration and skip were recorded on its span.
  EXPECT_EQ(lines[2].rfind("2024-05-01T12:34:56.012345Z  WARN " + run + stage_span + " duration_ms=", 0), 0u)
      << lines[2];
  EXPECT_NE(lines[2].find(" skipped=true}: travik_pipeline::pipeline: persist callback failed (continuing) "
                          "pipeline=\"log\" error=\"persist callback failed: disk full\"\n"),
            std::string::npos)
      << lines[2];
}

}  // namespace

// Pipeline validation and the error texts.
#include <gtest/gtest.h>

#include "support/pipeline_fixture.h"

using namespace travik;
using namespace travik::testing;
using pl::PipelineBuilder;
using pl::PipelineError;

namespace {

// Builds pipelines and errors from tables of cases and compares their messages with exact strings,
// so a reworded message fails here. No pipeline is run; validation is judged by the result of
// `build()` alone. The last test uses `PipelineState` by itself and fixes how its ordered outputs
// decide what `last_output()` returns.
TEST(PipelineDefinition, ValidationFailures) {
  auto w = constant("w", 1);
  struct Case {
    std::string name;
    // A factory rather than a finished builder, so each pipeline is made inside the loop. The
    // lambdas hold `w` by reference, which is valid because it outlives the table.
    std::function<PipelineBuilder()> make;
    std::optional<std::string> error;  // nullopt: builds
  };
  const std::vector<Case> cases = {
      {"empty", [] { return PipelineBuilder("p"); },
       "pipeline validation failed: pipeline must have at least one stage"},
      {"a b a", [&] { return PipelineBuilder("p").stage(stage("a", w)).stage(stage("b", w)).stage(stage("a", w)); },
       "pipeline validation failed: duplicate stage name: 'a'"},
      {"a a a", [&] { return PipelineBuilder("p").stage(stage("a", w)).stage(stage("a", w)).stage(stage("a", w)); },
       "pipeline validation failed: duplicate stage name: 'a'"},
      {"sequential and parallel collide",
       [&] { return PipelineBuilder("p").stage(stage("x", w)).parallel_stage(pl::ParallelStage{"x", {}, {}}); },
       "pipeline validation failed: duplicate stage name: 'x'"},
      {"branch named like a stage",
       [&] {
         // Branch names are checked within their own parallel stage, so branch `x` may stand
         // beside stage `x`.
         return PipelineBuilder("p").stage(stage("x", w)).parallel_stage(pl::ParallelStage{"p", {stage("x", w)}, {}});
       },
       std::nullopt},
      {"two branches of one name",
       [&] {
         return PipelineBuilder("p").parallel_stage(pl::ParallelStage{"fan", {stage("x", w), stage("x", w)}, {}});
       },
       "pipeline validation failed: duplicate branch name in stage 'fan': 'x'"},
      {"empty names and empty parallel stage",
       [&] { return PipelineBuilder("").stage(stage("", w)).parallel_stage(pl::ParallelStage{"q", {}, {}}); },
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto built = c.make().build();
    if (c.error) {
      ASSERT_FALSE(built) << c.name;
      EXPECT_EQ(built.error().kind(), PipelineError::Kind::Validation) << c.name;
      EXPECT_EQ(built.error().display(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(built) << c.name << ": " << built.error().display();
    }
  }
}

TEST(PipelineDefinition, ErrorTexts) {
  // `stage_failed` accepts plain text or a `WorkflowError`. In the second form the inner text
  // `bad` is used as it is, while `workflow` puts `workflow error: ` in front.
  const std::vector<std::pair<PipelineError, std::string>> cases = {
      {PipelineError::timeout(1500), "pipeline timed out after 1500ms"},
      {PipelineError::stage_failed("load", "boom"), "stage 'load' failed: boom"},
      {PipelineError::stage_failed("fanout::b", wf::WorkflowError::other("bad")), "stage 'fanout::b' failed: bad"},
      {PipelineError::workflow(wf::WorkflowError::other("nope")), "workflow error: nope"},
      {PipelineError::paused(), "pipeline was paused"},
      {PipelineError::aborted(), "pipeline was aborted"},
      {PipelineError::channel_closed(), "channel closed"},
      {PipelineError::persist_failed("disk full"), "persist callback failed: disk full"},
      {PipelineError::serialization(json::custom("x")), "serialization error: x"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

TEST(PipelineDefinition, StateKeepsInsertionOrderAndReplacesInPlace) {
  pl::PipelineState state;
  state.input = Json("in");
  // With no output recorded yet, the pipeline's input stands in for the last output.
  EXPECT_EQ(state.last_output(), Json("in"));
  state.record_output("b", 1);
  state.record_output("a", 2);
  // The list goes from [b:1] to [b:1, a:2] to [b:3, a:2]. "Last" therefore means last in the list,
  // not most recently written.
  state.record_output("b", 3);
  ASSERT_EQ(state.stage_outputs.size(), 2u);
  EXPECT_EQ(state.stage_outputs[0].first, "b");
  EXPECT_EQ(*state.output_of("b"), Json(3));
  EXPECT_EQ(state.last_output(), Json(2));  // b kept its place
  // An unknown name gives a null pointer, so callers must check before dereferencing.
  EXPECT_EQ(state.output_of("zz"), nullptr);
}

}  // namespace

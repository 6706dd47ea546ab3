// Pipelines run end to end over small native workflows: order and input mapping, conditions, parallel
// joins, failures and limits, usage, events and progress, pause and resume, persistence, control.
#include <gtest/gtest.h>

#include <limits>
#include <mutex>

#include "events/progress_event.h"
#include "support/diag_capture.h"
#include "support/pipeline_fixture.h"
#include "workflow/context.h"

using namespace travik;
using namespace travik::testing;
using namespace std::chrono_literals;
using pl::PipelineBuilder;
using pl::PipelineError;

namespace {

// Runs pipelines of small workflows to their end and checks outputs, stage results, errors and
// events. Tests that need just the outcome use `run_pipeline`; the others call `start()` and keep
// the handler to stream events, pause, abort or let it go in mid-run. There a `Gate` provides the
// timing: `wait_arrived(1)` holds the test until the stage has begun, and setting `open` lets the
// stage finish, so no test has to sleep. `PipelineHandler::result` takes the handler by move, so
// everything asked of a handler comes before that call.
auto add(int n) {
  // `n` is copied because the returned lambda outlives this call. The input must be a number,
  // since `get<int>` throws on null and other types.
  return [n](const Json& in) { return Json(in.get<int>() + n); };
}

std::vector<std::string> names_of(const std::vector<pl::StageResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.name + (r.skipped ? "(skipped)" : ""));
  return out;
}

// Every event of a run, read until its stream ends.
std::vector<pl::PipelineEvent> drain(pl::PipelineEventReceiver receiver) {
  // The receiver is passed as a parameter instead of being captured, so the coroutine frame owns
  // it across suspensions.
  return runtime::block_on([](pl::PipelineEventReceiver rx) -> asio::awaitable<std::vector<pl::PipelineEvent>> {
    std::vector<pl::PipelineEvent> out;
    for (;;) {
      auto item = co_await rx.recv();
      if (std::holds_alternative<runtime::Closed>(item)) break;
      // An item that is neither the end marker nor an event is passed over and reading goes on.
      if (auto* event = std::get_if<pl::PipelineEvent>(&item)) out.push_back(std::move(*event));
    }
    co_return out;
  }(std::move(receiver)));
}

TEST(PipelineRun, SequentialStagesMapInputsFromEarlierOutputs) {
  int mapper_calls = 0;
  auto pipeline = build_pipeline(
      PipelineBuilder("seq")
          .stage(stage("a", compute("a", add(1))))                                                   // pipeline input
          .stage(stage("b", compute("b", [](const Json& in) { return Json(in.get<int>() * 10); })))  // a's output
          .stage(stage("c", compute("c", [](const Json& in) { return in; }),
                       pl::sync_input_mapper([&](const pl::PipelineState& s) {
                         // The mapper sees the pipeline's input and the earlier outputs together:
                         // input 4, `a` gives 4 + 1 = 5, `b` gives 5 * 10 = 50. Stage `c` returns
                         // what it was given, so the final output shows exactly what the mapper
                         // built.
                         ++mapper_calls;
                         return Json{{"a", *s.output_of("a")}, {"input", s.input.get()}, {"last", s.last_output()}};
                       }))));
  auto result = run_pipeline(*pipeline, 4);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->final_output.get(), (Json{{"a", 5}, {"input", 4}, {"last", 50}}));
  EXPECT_EQ(names_of(result->stage_results), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(result->stage_results[1].output.get(), Json(50));
  EXPECT_EQ(result->pipeline_name, "seq");
  EXPECT_EQ(mapper_calls, 1);
  // A workflow that reports no usage leaves usage and cost unset rather than zero.
  EXPECT_FALSE(result->stage_results[0].usage);
  EXPECT_FALSE(result->stage_results[0].cost_usd);
  EXPECT_NE(result->session_refs, nullptr);
}

TEST(PipelineRun, ConditionsSkipStages) {
  bool skipped_mapper_called = false;
  auto never = pl::sync_condition([](const pl::PipelineState&) { return false; });
  auto pipeline =
      build_pipeline(PipelineBuilder("cond")
                         .stage(stage("a", compute("a", add(1))))
                         .stage(stage("b", compute("b", add(100)), pl::sync_input_mapper([&](const pl::PipelineState&) {
                                        skipped_mapper_called = true;
                                        return Json(0);
                                      }),
                                      never))
                         .stage(stage("c", compute("c", add(10)))));
  auto result = run_pipeline(*pipeline, 1);
  ASSERT_TRUE(result) << result.error().display();
  // 1 + 1 = 2 from `a`, then 2 + 10 = 12. Had `b` run, its mapper's 0 would have led to 110; had
  // its null output been handed on, `get<int>` would have thrown.
  EXPECT_EQ(result->final_output.get(), Json(12));  // c got a's output
  EXPECT_EQ(names_of(result->stage_results), (std::vector<std::string>{"a", "b(skipped)", "c"}));
  // A skipped stage still has an entry in the results, with a null output, so positions match the
  // pipeline's stages.
  EXPECT_TRUE(result->stage_results[1].output.get().is_null());
  // The condition is decided first, so a mapper with side effects or a high cost does not run for
  // a skipped stage.
  EXPECT_FALSE(skipped_mapper_called);

  // A null mapper means the default input. With no stage run at all, the pipeline's own input
  // becomes the final output.
  auto all_skipped = build_pipeline(PipelineBuilder("none").stage(stage("a", compute("a", add(1)), nullptr, never)));
  auto none = run_pipeline(*all_skipped, "input");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->final_output.get(), Json("input"));
}

TEST(PipelineRun, JoinStrategies) {
  auto gate = std::make_shared<Gate>();  // never opened: the slow branch is cancelled
  auto never = pl::sync_condition([](const pl::PipelineState&) { return false; });
  struct Case {
    std::string name;
    pl::ParallelStage stage;
    Json output;
  };
  std::vector<Case> cases;
  // Both branches get the same input 1 and do not see each other's output: 1 + 1 = 2 and 1 + 2 =
  // 3. The result is an object keyed by branch name.
  cases.push_back(
      {"wait all orders by name",
       {"fan", {stage("b", compute("b", add(2))), stage("a", compute("a", add(1)))}, pl::JoinStrategy::WaitAll},
       Json{{"a", 2}, {"b", 3}}});
  // The `{}` strategy must behave as `WaitAll`. A branch whose condition is false is left out of
  // the object instead of appearing as null.
  cases.push_back({"wait all skips false branches",
                   {"fan", {stage("a", compute("a", add(1))), stage("b", compute("b", add(2)), nullptr, never)}, {}},
                   Json{{"a", 2}}});
  cases.push_back({"wait all with no branch", {"fan", {}, pl::JoinStrategy::WaitAll}, Json::object()});
  // The slow branch is declared first and its gate stays shut, so this case ends just because the
  // join takes the first branch to finish and does not wait for the other.
  cases.push_back({"first completes",
                   {"fan",
                    {stage("slow", gated("slow", gate, Json(0))), stage("fast", constant("fast", 1))},
                    pl::JoinStrategy::FirstCompletes},
                   Json{{"fast", 1}}});
  // With no branch to run, this strategy yields null, whereas `WaitAll` yields an empty object.
  cases.push_back({"first completes with no branch",
                   {"fan", {stage("a", compute("a", add(1)), nullptr, never)}, pl::JoinStrategy::FirstCompletes},
                   Json()});
  for (auto& c : cases) {
    auto pipeline = build_pipeline(PipelineBuilder("par").parallel_stage(c.stage));
    auto result = run_pipeline(*pipeline, 1);
    ASSERT_TRUE(result) << c.name << ": " << result.error().display();
    EXPECT_EQ(result->final_output.get(), c.output) << c.name;
    // The parallel stage counts as run even when none of its branches did.
    EXPECT_FALSE(result->stage_results[0].skipped) << c.name;
  }
}

TEST(PipelineRun, FailuresAndLimits) {
  auto gate = std::make_shared<Gate>();  // never opened
  struct Case {
    std::string name;
    std::function<PipelineBuilder()> make;
    std::string error;
    PipelineError::Kind kind;
  };
  const std::vector<Case> cases = {
      {"failing stage", [] { return PipelineBuilder("p").stage(stage("load", failing("load", "boom"))); },
       "stage 'load' failed: step 'boom' failed: boom", PipelineError::Kind::StageFailed},
      {"stage time limit",
       [&] { return PipelineBuilder("p").timeout_per_stage(100ms).stage(stage("slow", gated("slow", gate, Json(0)))); },
       "stage 'slow' failed: workflow timed out after 100ms", PipelineError::Kind::StageFailed},
      {"branch time limit",
       [&] {
         // One finished branch does not save the stage: `ok` succeeds, but the limit reached by
         // `slow` fails it. The error names the branch as `fan::slow`.
         return PipelineBuilder("p").timeout_per_stage(100ms).parallel_stage(pl::ParallelStage{
             "fan", {stage("ok", constant("ok", 1)), stage("slow", gated("slow", gate, Json(0)))}, {}});
       },
       "stage 'fan::slow' failed: workflow timed out after 100ms", PipelineError::Kind::StageFailed},
      {"failing branch",
       [&] {
         // No time limit is set and `slow` never finishes, so the join must give up at the first
         // failed branch instead of waiting for the rest.
         return PipelineBuilder("p").parallel_stage(pl::ParallelStage{
             "fan", {stage("slow", gated("slow", gate, Json(0))), stage("bad", failing("bad", "nope"))}, {}});
       },
       "stage 'fan::bad' failed: step 'boom' failed: nope", PipelineError::Kind::StageFailed},
      {"first finished branch failed",
       [&] {
         // The first branch to finish decides even if it failed; the join does not hold out for a
         // later success.
         return PipelineBuilder("p").parallel_stage(
             pl::ParallelStage{"fan",
                               {stage("slow", gated("slow", gate, Json(0))), stage("bad", failing("bad", "nope"))},
                               pl::JoinStrategy::FirstCompletes});
       },
       "stage 'fan::bad' failed: step 'boom' failed: nope", PipelineError::Kind::StageFailed},
      {"total time limit",
       [&] {
         // The total limit has its own error kind and names no stage, unlike the per-stage limit,
         // which is reported as a failure of the stage concerned.
         return PipelineBuilder("p")
             .total_timeout(200ms)
             .stage(stage("a", constant("a", 1)))
             .stage(stage("slow", gated("slow", gate, Json(0))));
       },
       "pipeline timed out after 200ms", PipelineError::Kind::Timeout},
  };
  for (const auto& c : cases) {
    auto result = run_pipeline(*build_pipeline(c.make()));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().display(), c.error) << c.name;
    EXPECT_EQ(result.error().kind(), c.kind) << c.name;
  }
}

TEST(PipelineRun, UsageAndCostAddUp) {
  // The largest 32-bit count, chosen so that adding any further tokens would wrap round.
  const auto max = std::numeric_limits<std::uint32_t>::max();
  auto pipeline =
      build_pipeline(PipelineBuilder("usage")
                         .stage(stage("a", reporting("a", {usage(10, 5, 0.5), usage(1, 1, std::nullopt)}, 1)))
                         .stage(stage("zero", reporting("zero", {usage(0, 0, 0.0)}, 2)))
                         .parallel_stage(pl::ParallelStage{"fan",
                                                           {stage("x", reporting("x", {usage(max, 0, 0.25)}, 3)),
                                                            stage("y", reporting("y", {usage(5, 0, 0.25)}, 4))},
                                                           {}}));
  auto result = run_pipeline(*pipeline);
  ASSERT_TRUE(result) << result.error().display();
  const auto& a = result->stage_results[0];
  ASSERT_TRUE(a.usage);
  // Reports within a stage are added: 10 + 1 prompt and 5 + 1 completion tokens. The second report
  // has no cost, which leaves the sum at 0.5.
  EXPECT_EQ(a.usage->prompt_tokens, 11u);
  EXPECT_EQ(a.usage->completion_tokens, 6u);
  EXPECT_EQ(a.cost_usd, 0.5);
  EXPECT_FALSE(result->stage_results[1].usage);  // all counters zero
  EXPECT_FALSE(result->stage_results[1].cost_usd);
  const auto& fan = result->stage_results[2];
  ASSERT_TRUE(fan.usage);
  // A wrapping sum of the maximum and 5 would give 4; the counter must stay at the maximum
  // instead.
  EXPECT_EQ(fan.usage->prompt_tokens, max);  // saturated
  EXPECT_EQ(fan.cost_usd, 0.5);
  // The pipeline total saturates as well: adding the 11 tokens of `a` must not wrap it to 10.
  // Costs are summed apart from tokens, 0.5 from `a` and 0.25 + 0.25 from the branches.
  EXPECT_EQ(result->usage_total.prompt_tokens, max);
  EXPECT_DOUBLE_EQ(result->cost_total_usd, 1.0);
}

TEST(PipelineRun, EventsAndProgressInOrder) {
  auto pipeline = build_pipeline(PipelineBuilder("ev")
                                     .stage(stage("a", reporting("a", {usage(1, 1, 0.1)}, 1)))
                                     .parallel_stage(pl::ParallelStage{"fan", {stage("x", constant("x", 2))}, {}}));
  // The stream is taken and drained first, because fetching the result gives the handler away.
  auto handler = pipeline->start(Json::object());
  auto events = drain(handler.stream_events());  // ends once the run has finished, handler still held
  auto result = runtime::block_on(pl::PipelineHandler::result(std::move(handler)));
  ASSERT_TRUE(result) << result.error().display();

  std::vector<std::string> progress;
  std::size_t usage_events = 0;
  bool saw_branch_end = false;
  for (const auto& e : events) {
    EXPECT_TRUE(e.workflow_run_id.is_nil());
    // The cast gives null for other event types, so `p` must be tested before its kind. Progress
    // events of other kinds fall through to the stage checks.
    const auto* p = events::event_cast<events::ProgressEvent>(*e.event);
    if (p && p->kind == events::ProgressKind::Pipeline) {
      progress.push_back(fmt::format("{}:{}/{}:{}", p->label, p->current, *p->total, *p->percent));
      EXPECT_FALSE(e.branch_name);
      continue;
    }
    if (e.stage_name == "a") {
      EXPECT_FALSE(e.branch_name);
      // A sequential stage's end-of-stream event must not reach the pipeline's stream, while a
      // branch's does and is looked for below.
      EXPECT_NE(e.event->event_type(), "travik::StreamEnd");
      // Exactly one entry at this point means that `a` was announced before its events and `fan`
      // was not announced until after them.
      EXPECT_EQ(progress.size(), 1u);  // a's events come before fan's progress
      if (events::event_cast<wf::UsageStreamEvent>(*e.event)) ++usage_events;
    } else {
      EXPECT_EQ(e.stage_name, "fan");
      EXPECT_EQ(e.branch_name, std::optional<std::string>("x"));
      if (e.event->event_type() == "travik::StreamEnd") saw_branch_end = true;
    }
  }
  // Progress counts stages as they begin, so the first of two already shows 50 percent and the
  // last shows 100 before its work is done.
  EXPECT_EQ(progress, (std::vector<std::string>{"a:1/2:50", "fan:2/2:100"}));
  EXPECT_EQ(usage_events, 1u);
  EXPECT_TRUE(saw_branch_end);
}

TEST(PipelineRun, PersistsAfterEveryStage) {
  // The callbacks run as part of the pipeline's run, so the vectors they fill are guarded. Neither
  // callback suspends while holding the lock.
  std::mutex mutex;
  std::vector<std::uint64_t> typed, text;
  auto on_persist = std::make_shared<const pl::PersistCallback>(
      [&](pl::PipelineSnapshot s) -> asio::awaitable<Result<void, PipelineError>> {
        std::lock_guard lock(mutex);
        // The index names the next stage to run, so it is 1 once the first stage is complete.
        typed.push_back(s.current_stage_index);
        co_return Result<void, PipelineError>{};
      });
  auto on_json = std::make_shared<const pl::PersistJsonCallback>(
      [&](std::string s) -> asio::awaitable<Result<void, PipelineError>> {
        auto snap = pl::PipelineSnapshot::from_json(s);
        std::lock_guard lock(mutex);
        // 999 marks text that could not be parsed; it matches none of the expected counts and so
        // fails the comparison.
        text.push_back(snap ? snap->completed_stages.size() : 999);
        co_return Result<void, PipelineError>{};
      });
  auto never = pl::sync_condition([](const pl::PipelineState&) { return false; });
  auto pipeline = build_pipeline(PipelineBuilder("persist")
                                     .stage(stage("a", constant("a", 1)))
                                     .stage(stage("b", constant("b", 2), nullptr, never))
                                     .stage(stage("c", constant("c", 3)))
                                     .on_persist(on_persist)
                                     .on_persist_json(on_json));
  ASSERT_TRUE(run_pipeline(*pipeline));
  // Stage `b` is skipped and yet persisted, so its snapshot counts it among the completed stages.
  EXPECT_EQ(typed, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(text, (std::vector<std::uint64_t>{1, 2, 3}));
  // The same pipeline keeps its callbacks for every run.
  ASSERT_TRUE(run_pipeline(*pipeline));
  EXPECT_EQ(typed.size(), 6u);

  // A failing typed callback skips the text one; the run goes on, with one warning per stage.
  text.clear();
  DiagCapture capture(diag::Level::info);
  auto failing_persist = std::make_shared<const pl::PersistCallback>(
      [](pl::PipelineSnapshot) -> asio::awaitable<Result<void, PipelineError>> {
        co_return fail(PipelineError::persist_failed("disk full"));
      });
  // Reuses `on_json`, whose vector has just been cleared, so an entry in it could come from
  // nowhere but this pipeline.
  auto flaky = build_pipeline(PipelineBuilder("flaky")
                                  .stage(stage("a", constant("a", 1)))
                                  .stage(stage("b", constant("b", 2)))
                                  .on_persist(failing_persist)
                                  .on_persist_json(on_json));
  auto result = run_pipeline(*flaky);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->final_output.get(), Json(2));
  EXPECT_TRUE(text.empty());
  std::size_t warnings = 0;
  for (const auto& line : capture.take()) {
    // Comparing the position with 0 accepts lines that begin with this text, not lines that merely
    // contain it.
    if (line.find("WARN travik_pipeline::pipeline: persist callback failed (continuing)") != 0) continue;
    ++warnings;
    EXPECT_NE(line.find("persist callback failed: disk full"), std::string::npos) << line;
  }
  EXPECT_EQ(warnings, 2u);
}

TEST(PipelineRun, SkippedStageIsLogged) {
  DiagCapture capture(diag::Level::info);
  auto never = pl::sync_condition([](const pl::PipelineState&) { return false; });
  ASSERT_TRUE(
      run_pipeline(*build_pipeline(PipelineBuilder("log").stage(stage("quiet", constant("q", 1), nullptr, never)))));
  std::vector<std::string> pipeline_lines;
  // The capture may hold lines from other components at this level, so the pipeline's own are
  // picked out before counting.
  for (auto& line : capture.take()) {
    if (line.find("travik_pipeline::pipeline") != std::string::npos) pipeline_lines.push_back(line);
  }
  ASSERT_EQ(pipeline_lines.size(), 2u);
  // The stage is announced as executing before its condition is looked at, so a skipped stage logs
  // two lines in this order. `rfind` with position 0 tests for a prefix and leaves the fields
  // after it open.
  EXPECT_EQ(pipeline_lines[0].rfind("INFO travik_pipeline::pipeline: executing pipeline stage", 0), 0u);
  EXPECT_EQ(pipeline_lines[1].rfind("INFO travik_pipeline::pipeline: stage skipped (condition false) stage=", 0), 0u);
}

// A four-stage pipeline whose third stage waits at a gate and doubles its default input.
struct PausedRun {
  // Shared with stage `c` of this object's pipeline; each `PausedRun` has its own gate, so opening
  // one does not release the other.
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::shared_ptr<const pl::Pipeline> pipeline;
  explicit PausedRun(bool skip_b) {
    // A null condition means that the stage runs unconditionally.
    auto skip = skip_b ? pl::sync_condition([](const pl::PipelineState&) { return false; }) : nullptr;
    pipeline =
        build_pipeline(PipelineBuilder("pause")
                           .stage(stage("a", reporting("a", {usage(3, 4, 0.5)}, 10)))
                           .stage(stage("b", compute("b", add(1)), nullptr, skip))
                           .stage(stage("c", gated("c", gate, [](const Json& in) { return Json(in.get<int>() * 2); })))
                           .stage(stage("d", compute("d", add(1)))));
  }
};

TEST(PipelineRun, PauseAndResumeGiveTheUnpausedResult) {
  for (bool skip_b : {false, true}) {
    PausedRun run(skip_b);
    // Opened in advance, so the reference run goes through without stopping.
    run.gate->open = true;
    auto unpaused = run_pipeline(*run.pipeline, 1);
    ASSERT_TRUE(unpaused);
    // `a` gives 10. With `b` the run goes 11, 22, 23; without it `c` doubles 10 to 20 and `d`
    // gives 21.
    EXPECT_EQ(unpaused->final_output.get(), Json(skip_b ? 21 : 23));

    PausedRun paused_run(skip_b);
    auto handler = paused_run.pipeline->start(1);
    // Pausing before `c` has begun could catch the run in `a` or `b`, and the index checked below
    // would vary.
    paused_run.gate->wait_arrived(1);
    auto snapshot = runtime::block_on(handler.pause());
    ASSERT_TRUE(snapshot) << snapshot.error().display();
    // Index 2 is `c`: it was interrupted, so it is not among the completed stages and will run
    // again from its start. The two completed stages include `b` even when it was skipped.
    EXPECT_EQ(snapshot->current_stage_index, 2u);
    EXPECT_EQ(snapshot->completed_stages.size(), 2u);
    // Pausing ends this run, so its result is an error; the work done so far lives on in the
    // snapshot.
    auto outcome = runtime::block_on(pl::PipelineHandler::result(std::move(handler)));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().display(), "pipeline was paused");

    // Resume from the snapshot's text, as a fresh process would.
    auto text = snapshot->to_json();
    ASSERT_TRUE(text);
    auto restored = pl::PipelineSnapshot::from_json(*text);
    ASSERT_TRUE(restored) << restored.error().display();
    // Must come before the resume, because `c` starts over and would otherwise wait at the shut
    // gate again.
    paused_run.gate->open = true;
    auto resumed_handler = paused_run.pipeline->resume(std::move(*restored));
    ASSERT_TRUE(resumed_handler);
    // The total covers the whole pipeline, not just the two stages still to run.
    EXPECT_EQ(resumed_handler->progress().second, 4u);
    auto resumed = runtime::block_on(pl::PipelineHandler::result(std::move(*resumed_handler)));
    ASSERT_TRUE(resumed) << resumed.error().display();
    // `c` has to rebuild its default input from the restored outputs. With `b` skipped that is 10
    // from `a`, not the null stored for `b`.
    EXPECT_EQ(resumed->final_output.get(), unpaused->final_output.get()) << skip_b;
    // A resumed run carries on under the identity of the paused one.
    EXPECT_EQ(resumed->run_id, snapshot->run_id);
    EXPECT_EQ(names_of(resumed->stage_results), names_of(unpaused->stage_results));
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(resumed->stage_results[i].output.get(), unpaused->stage_results[i].output.get()) << skip_b << i;
    }
    EXPECT_EQ(resumed->usage_total, unpaused->usage_total);  // includes stage a, run before the pause
    EXPECT_DOUBLE_EQ(resumed->cost_total_usd, unpaused->cost_total_usd);
  }
}

TEST(PipelineRun, ResumeRefusesSnapshotsThatDoNotFit) {
  auto pipeline =
      build_pipeline(PipelineBuilder("fit").stage(stage("a", constant("a", 1))).stage(stage("b", constant("b", 2))));
  auto make = [](std::string name, std::uint64_t index, std::vector<std::string> done) {
    pl::PipelineSnapshot s;
    s.pipeline_name = std::move(name);
    s.current_stage_index = index;
    // Each completed stage gets the output 1, which the last check of this test relies on.
    for (auto& n : done) s.completed_stages.push_back(pl::StageResult{n, Json(1), false, 0, {}, {}});
    return s;
  };
  // The first index is one past the largest allowed value, 2. Pipeline names are compared with
  // case, and completed stages are matched to pipeline stages by position, so a known name in the
  // wrong place is refused too.
  const std::vector<std::pair<pl::PipelineSnapshot, std::string>> cases = {
      {make("fit", 3, {}), "pipeline validation failed: snapshot stage index 3 exceeds pipeline stage count 2"},
      {make("Fit", 1, {}),
       "pipeline validation failed: snapshot pipeline name 'Fit' does not match this pipeline 'fit'"},
      {make("fit", 1, {"b"}),
       "pipeline validation failed: completed stage 0 name 'b' does not match pipeline stage 'a'"},
      {make("fit", 2, {"a", "b", "c"}),
       "pipeline validation failed: completed stage 2 name 'c' has no matching pipeline stage"},
  };
  for (const auto& [snapshot, error] : cases) {
    auto resumed = pipeline->resume(snapshot);
    ASSERT_FALSE(resumed);
    EXPECT_EQ(resumed.error().display(), error);
  }
  // An index equal to the stage count runs no stage.
  auto done = pipeline->resume(make("fit", 2, {"a", "b"}));
  ASSERT_TRUE(done);
  auto result = runtime::block_on(pl::PipelineHandler::result(std::move(*done)));
  ASSERT_TRUE(result);
  // The 1 comes from the snapshot's entry for `b`. Running `b` would have given 2, so this proves
  // that nothing was executed.
  EXPECT_EQ(result->final_output.get(), Json(1));
}

TEST(PipelineRun, ResumeWhileAStageRunsIsIgnored) {
  auto gate = std::make_shared<Gate>();
  auto pipeline = build_pipeline(PipelineBuilder("r")
                                     .stage(stage("slow", gated("slow", gate, Json(7))))
                                     .stage(stage("next", compute("n", add(1)))));
  auto handler = pipeline->start(Json::object());
  gate->wait_arrived(1);
  // Nothing is paused, so the request is accepted without effect; it must not start the stage a
  // second time.
  ASSERT_TRUE(handler.resume_in_place());
  // No snapshot can be had while the stage is running, and the handler reports this as an error
  // instead of waiting.
  EXPECT_EQ(handler.snapshot().error().display(), "channel closed");
  gate->open = true;
  auto result = runtime::block_on(pl::PipelineHandler::result(std::move(handler)));
  ASSERT_TRUE(result) << result.error().display();
  // Each stage appears once, and the output of 7 + 1 = 8 shows that the run went on undisturbed.
  EXPECT_EQ(names_of(result->stage_results), (std::vector<std::string>{"slow", "next"}));
  EXPECT_EQ(result->final_output.get(), Json(8));
}

TEST(PipelineRun, ProgressIsTheShareOfStagesBegun) {
  struct Case {
    std::uint64_t begun;
    std::uint32_t total;
    pl::PipelineProgress expected;
  };
  // A total of 0 gives 0 percent instead of a division by zero. The 64-bit count is clamped on its
  // way into the 32-bit field: 2^40 becomes 4294967295 rather than wrapping to 0.
  const Case cases[] = {
      {0, 0, {0, 0, 0.0F}},
      {0, 3, {0, 3, 0.0F}},
      {1, 3, {1, 3, 33.333332F}},
      {3, 4, {3, 4, 75.0F}},
      {5, 4, {5, 4, 100.0F}},  // a resumed run counts its stages again: never past 100
      {std::uint64_t{1} << 40, 7, {std::numeric_limits<std::uint32_t>::max(), 7, 100.0F}},
      {std::uint64_t{1} << 40, 0, {std::numeric_limits<std::uint32_t>::max(), 0, 0.0F}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.begun);
    EXPECT_EQ(pl::pipeline_progress(c.begun, c.total), c.expected);
  }
}

TEST(PipelineRun, PauseAfterTheRunEndedKeepsTheResult) {
  auto pipeline = build_pipeline(PipelineBuilder("done").stage(stage("a", constant("a", 5))));
  auto handler = pipeline->start(Json::object());
  drain(handler.stream_events());  // the run has ended
  auto paused = runtime::block_on(handler.pause());
  ASSERT_FALSE(paused);
  // There is no run left to receive the request, so both pause and abort fail with the same error.
  EXPECT_EQ(paused.error().kind(), PipelineError::Kind::ChannelClosed);
  EXPECT_EQ(handler.abort().error().display(), "channel closed");
  // Progress can still be read after the end and keeps its final value.
  EXPECT_EQ(handler.progress(), (std::pair<std::uint64_t, std::uint32_t>{1, 1}));
  EXPECT_EQ(handler.progress_report(), (pl::PipelineProgress{1, 1, 100.0F}));
  // The refused pause and abort must not have replaced or used up the stored result.
  auto result = runtime::block_on(pl::PipelineHandler::result(std::move(handler)));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->final_output.get(), Json(5));
}

TEST(PipelineRun, AbortStopsTheRunningStage) {
  auto gate = std::make_shared<Gate>();
  auto pipeline = build_pipeline(PipelineBuilder("abort").stage(stage("slow", gated("slow", gate, Json(1)))));
  auto handler = pipeline->start(Json::object());
  // Makes sure that the abort meets a running stage and not a run that has yet to begin.
  gate->wait_arrived(1);
  ASSERT_TRUE(handler.abort());
  // The gate is never opened, so this call can return just because the abort ended the stage.
  auto result = runtime::block_on(pl::PipelineHandler::result(std::move(handler)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "pipeline was aborted");
}

TEST(PipelineRun, RetryConfigFillsThePipelineScope) {
  // Tells three outcomes apart: -1 if the step never ran, -2 if it ran without a pipeline-level
  // config, otherwise the retry count it saw.
  auto seen = std::make_shared<std::atomic<int>>(-1);
  auto workflow = build(wf::WorkflowBuilder("r").step(
      step("s", {"travik::StartEvent"}, [seen](events::BoxedEvent, wf::Context ctx) -> asio::awaitable<wf::StepResult> {
        seen->store(ctx.retry_stack.pipeline ? static_cast<int>(ctx.retry_stack.pipeline->max_retries) : -2);
        co_return wf::StepOutput::single(stop(1));
      })));
  retry::RetryConfig config;
  config.max_retries = 7;
  auto pipeline = build_pipeline(PipelineBuilder("retry").retry_config(config).stage(stage("s", workflow)));
  ASSERT_TRUE(run_pipeline(*pipeline));
  EXPECT_EQ(seen->load(), 7);
}

}  // namespace

namespace {

TEST(PipelineRunRelease, DroppingTheHandlerAbortsTheRun) {
  auto gate = std::make_shared<Gate>();  // never opened: only an abort ends the stage
  auto pipeline = build_pipeline(PipelineBuilder("drop")
                                     .stage(stage("slow", gated("slow", gate, Json(1))))
                                     .stage(stage("never", constant("n", 2))));
  // Declared outside the block so that the receiver outlives the handler; optional because the
  // receiver can be had no earlier than the handler.
  std::optional<pl::PipelineEventReceiver> events;
  {
    auto handler = pipeline->start(Json::object());
    events.emplace(handler.stream_events());
    // The handler is destroyed right after this, while the stage is known to be waiting at its
    // gate.
    gate->wait_arrived(1);
  }
  // The stream ends once the executor and the stage's forwarder have stopped; the second stage never began.
  auto seen = drain(std::move(*events));
  for (const auto& e : seen) EXPECT_NE(e.stage_name, "never");
  // One arrival shows that the stage was not started again after the abort.
  EXPECT_EQ(gate->arrived.load(), 1);
}

}  // namespace

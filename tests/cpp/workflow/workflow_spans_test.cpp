// The engine's diagnostic spans and records as a layer and the console see them: the tree of a small run,
// child runs under their sub-workflow step, a failing step's record inside its span.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/diag_capture.h"
#include "support/full_match.h"
#include "support/span_collector.h"
#include "support/workflow_fixture.h"
#include "workflow/event_loop.h"

using namespace travik;
using namespace travik::testing;
using wf::Context;
using wf::StepOutput;
using wf::StepResult;
using wf::WorkflowBuilder;
using wf::WorkflowError;

namespace {

constexpr std::string_view kLoopTarget = "travik_core::event_loop";

// Gives the first span with this name, as a reference into the caller's vector, which therefore
// has to outlive it. A missing span throws with its name, so the test fails with a clear message
// instead of reading past the end.
const ClosedSpan& only(const std::vector<ClosedSpan>& spans, std::string_view name) {
  auto found = std::find_if(spans.begin(), spans.end(), [&](const auto& s) { return s.name == name; });
  if (found == spans.end()) throw std::runtime_error("no span " + std::string(name));
  return *found;
}

// The third group has to start with 4, the version digit of a random UUID, and capitals do not
// match.
bool is_uuid_text(const std::string& text) {
  return full_match(text, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}");
}

// As a branch of a parallel step the result is started by that step's event, not by its own
// accepts list: in ChildRunsHangUnderTheirSubWorkflowSpan the fan accepts "Go" and its branches
// still run.
wf::SubWorkflowStep sub_step(std::string name, std::shared_ptr<wf::Workflow> child) {
  wf::SubWorkflowStep sub;
  sub.name = name;
  sub.accepts = {"travik::StartEvent"};
  sub.workflow = std::move(child);
  sub.map_events_as_json();
  retry::RetryConfig config;
  // Without retries a failing child runs once, which the fixed span counts in these tests depend
  // on.
  config.max_retries = 0;
  sub.retry_config = std::make_shared<const retry::RetryConfig>(config);
  return sub;
}

TEST(WorkflowSpans, RunEventsAndStepsFormOneTree) {
  test_default_subscriber();
  SpanCollector collector;
  auto flow = build(WorkflowBuilder("flow")
                        .step(relay("parse", "travik::StartEvent", [](const Json&) { return event("Parsed"); }))
                        .step(relay("finish", "Parsed", [](const Json&) { return stop(1); })));
  ASSERT_TRUE(run_workflow(*flow));
  // run, three events (start, Parsed, stop), two steps
  const auto spans = collector.take(6);
  ASSERT_EQ(spans.size(), 6u);
  for (const auto& span : spans) EXPECT_EQ(span.target, kLoopTarget) << span.name;

  const auto& run = only(spans, "workflow.run");
  EXPECT_EQ(run.parent, "");
  // Together with the two lookups below, the count shows that the run span has no further fields.
  EXPECT_EQ(run.fields.size(), 2u);
  EXPECT_EQ(run.fields.at("workflow_name"), "flow");
  EXPECT_TRUE(is_uuid_text(run.fields.at("run_id"))) << run.fields.at("run_id");

  std::vector<std::pair<std::string, std::string>> events;
  for (const auto& e : spans_named(spans, "workflow.event")) {
    EXPECT_EQ(e.parent, "workflow.run");
    // Comparing the parent's fields as well as its name ties the event to this very run, since the
    // fields include the run id.
    EXPECT_EQ(e.parent_fields, run.fields);
    events.emplace_back(e.fields.at("event_type"), e.fields.at("source_step"));
  }
  // The order matters here: it is the order in which the events went through the loop. The start
  // event comes from no step, so its source is empty, and each later event names the step that
  // returned it.
  EXPECT_EQ(events, (std::vector<std::pair<std::string, std::string>>{
                        {"travik::StartEvent", ""}, {"Parsed", "parse"}, {"travik::StopEvent", "finish"}}));

  auto steps = spans_named(spans, "workflow.step");
  ASSERT_EQ(steps.size(), 2u);
  // Sorting by descending name puts "parse" before "finish", the order of the expected pairs, so
  // the check does not depend on which step span closed first.
  std::sort(steps.begin(), steps.end(),
            [](const auto& a, const auto& b) { return a.fields.at("step_name") > b.fields.at("step_name"); });
  const std::pair<const char*, const char*> expected[] = {{"parse", "travik::StartEvent"}, {"finish", "Parsed"}};
  for (std::size_t idx = 0; idx < 2; ++idx) {
    const auto& step_span = steps[idx];
    EXPECT_EQ(step_span.parent, "workflow.run");
    EXPECT_EQ(step_span.parent_fields, run.fields);
    EXPECT_EQ(step_span.fields.at("step_name"), expected[idx].first);
    EXPECT_EQ(step_span.fields.at("event_type"), expected[idx].second);
    EXPECT_EQ(step_span.fields.at("otel.status_code"), "OK");
    // The duration differs from run to run, so only its presence is checked.
    EXPECT_TRUE(step_span.fields.contains("duration_ms"));
    EXPECT_EQ(step_span.fields.size(), 4u);
  }
}

TEST(WorkflowSpans, FailedStepIsMarkedAndLoggedInsideItsSpan) {
  auto& log = capture_log();
  SpanCollector collector;
  auto flow = build(WorkflowBuilder("flow").step(
      step("boom", {"travik::StartEvent"}, [](events::BoxedEvent, Context) -> asio::awaitable<StepResult> {
        co_return fail(WorkflowError::context("nope"));
      })));
  auto outcome = run_workflow(*flow);
  ASSERT_FALSE(outcome);
  const auto spans = collector.take(3);  // run, start event, step
  const auto& step_span = only(spans, "workflow.step");
  EXPECT_EQ(step_span.fields.at("otel.status_code"), "ERROR");
  EXPECT_EQ(step_span.fields.at("step_name"), "boom");
  // The run id is random and the duration varies, so both are taken from the collected spans and
  // put into the expected log line. The rest of the line, its time included, is fixed text.
  const auto run_id = only(spans, "workflow.run").fields.at("run_id");

  const auto lines = log.take();
  // Other records may appear in the log, so the lines are filtered by message first. Exactly one
  // may remain, and if not, the whole log is printed.
  std::vector<std::string> failed;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(failed),
               [](const auto& line) { return line.find("step failed") != std::string::npos; });
  ASSERT_EQ(failed.size(), 1u) << ::testing::PrintToString(lines);
  // The record comes from inside the step's span, which sits in its run's span.
  EXPECT_EQ(failed[0], "2024-05-01T12:34:56.012345Z ERROR workflow.run{workflow_name=flow run_id=" + run_id +
                           "}:workflow.step{step_name=boom event_type=travik::StartEvent duration_ms=" +
                           step_span.fields.at("duration_ms") +
                           " otel.status_code=\"ERROR\"}: travik_core::event_loop: step failed step=boom "
                           "error=context error: nope\n");
}

// Each kind of step that fails marks its own span and logs its own line from inside it.
TEST(WorkflowSpans, EveryKindOfFailedStepLogsInsideItsSpan) {
  // Both cases share this child. It fails in its own step, so the error passes through the child's
  // run before it reaches the step under test.
  auto failing_child = build(WorkflowBuilder("child").step(
      step("inner", {"travik::StartEvent"}, [](events::BoxedEvent, Context) -> asio::awaitable<StepResult> {
        co_return fail(WorkflowError::context("nope"));
      })));
  wf::ParallelSubWorkflowsStep fan;
  fan.name = "fan";
  fan.accepts = {"travik::StartEvent"};
  // The single branch appears in the errors as 'fan::b0', the name of the parallel step followed
  // by its own.
  fan.branches = {sub_step("b0", failing_child)};
  struct Case {
    const char* span;
    const char* step_name;
    std::shared_ptr<wf::Workflow> flow;
    // The logged line holds the error as the step saw it, and run_error wraps that once more with
    // the step's name: "step 'inner' failed: ..." becomes "sub-workflow 'one' failed: step 'inner'
    // failed: ...".
    std::string line;  // after the step's span
    std::string run_error;
  };
  const Case cases[] = {
      {"workflow.subworkflow", "one",
       build(WorkflowBuilder("flow").add_subworkflow_step(sub_step("one", failing_child))),
       "sub-workflow step failed step=one error=step 'inner' failed: context error: nope",
       "sub-workflow 'one' failed: step 'inner' failed: context error: nope"},
      {"workflow.parallel_subworkflows", "fan", build(WorkflowBuilder("flow").add_parallel_subworkflows(fan)),
       "parallel sub-workflows step failed step=fan error=sub-workflow 'fan::b0' failed: step 'inner' failed: "
       "context error: nope",
       "sub-workflow 'fan' failed: sub-workflow 'fan::b0' failed: step 'inner' failed: context error: nope"},
  };
  for (const auto& c : cases) {
    auto& log = capture_log();
    // Empties the log of whatever earlier tests or the previous case left there, so that the count
    // of matching lines below covers this run alone.
    log.take();
    SpanCollector collector;
    auto outcome = run_workflow(*c.flow);
    ASSERT_FALSE(outcome) << c.span;
    EXPECT_EQ(outcome.error().display(), c.run_error) << c.span;
    const auto spans = collector.take(6);  // run, start event and step, of the flow and of its child
    // The child has a run span and a step span of its own, but the span named in the case occurs
    // just once, in the outer flow.
    const auto& step_span = only(spans, c.span);
    EXPECT_EQ(step_span.fields.at("otel.status_code"), "ERROR") << c.span;
    EXPECT_EQ(step_span.fields.at("step_name"), c.step_name) << c.span;
    const auto lines = log.take();
    std::vector<std::string> failed;
    // Including the target anchors the text to the start of the message, so a line that merely
    // quotes it further on is not counted. The inner step's own failure line does not match
    // either.
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(failed), [&](const auto& line) {
      return line.find(std::string("travik_core::event_loop: ") + c.line) != std::string::npos;
    });
    ASSERT_EQ(failed.size(), 1u) << c.span << ": " << ::testing::PrintToString(lines);
    // The outermost span on the line has to be the run of "flow", not the child's run.
    EXPECT_NE(failed[0].find(std::string(" ERROR workflow.run{workflow_name=flow ")), std::string::npos) << failed[0];
    // The closing brace and colon before the step's span show that it follows the run's span
    // directly, with no child span between them.
    EXPECT_NE(failed[0].find(std::string("}:") + c.span + "{step_name=" + c.step_name), std::string::npos) << failed[0];
    // The status already stands in the span's fields when the line is written, so it has to be
    // recorded before the failure is logged. The newline marks the end of the message, so nothing
    // may follow the error.
    EXPECT_NE(failed[0].find("otel.status_code=\"ERROR\"}: travik_core::event_loop: " + c.line + "\n"),
              std::string::npos)
        << failed[0];
  }
}

// A step that times out records nothing on its span; a cancelled one closes it without a status.
TEST(WorkflowSpans, TimedOutStepRecordsNoStatus) {
  test_default_subscriber();
  SpanCollector collector;
  auto flow = build(WorkflowBuilder("flow").step(step(
      "slow", {"travik::StartEvent"},
      [](events::BoxedEvent, Context) -> asio::awaitable<StepResult> {
        // The sleep is far longer than the 10 ms timeout, so the return after it is not reached.
        co_await runtime::sleep_for(std::chrono::hours(1));
        co_return StepOutput::none();
      },
      0, std::chrono::milliseconds(10))));
  auto outcome = run_workflow(*flow);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(), "step 'slow' timed out after 10ms");
  const auto spans = collector.take(3);
  // The span is still closed and collected after the timeout. It just lacks the two fields that
  // finished steps have in the tests above.
  const auto& step_span = only(spans, "workflow.step");
  EXPECT_FALSE(step_span.fields.contains("otel.status_code"));
  EXPECT_FALSE(step_span.fields.contains("duration_ms"));
}

TEST(WorkflowSpans, ChildRunsHangUnderTheirSubWorkflowSpan) {
  test_default_subscriber();
  SpanCollector collector;
  // One child workflow is shared by the "one" step and both branches, so its three runs have the
  // same name and can be told apart only by their parents and run ids.
  auto child =
      build(WorkflowBuilder("child").step(relay("inner", "travik::StartEvent", [](const Json&) { return stop(2); })));
  wf::ParallelSubWorkflowsStep fan;
  fan.name = "fan";
  fan.accepts = {"Go"};
  fan.branches = {sub_step("b0", child), sub_step("b1", child)};
  // The steps form a chain: "one" emits one::output, "go" turns that into Go, Go starts the fan,
  // and its branches emit b0::output and b1::output, which "collect" waits for.
  auto parent =
      build(WorkflowBuilder("parent")
                .add_subworkflow_step(sub_step("one", child))
                .step(relay("go", "one::output", [](const Json&) { return event("Go"); }))
                .add_parallel_subworkflows(fan)
                .step(step(
                    "collect", {"b0::output", "b1::output"},
                    [seen = std::make_shared<int>(0)](events::BoxedEvent, Context) -> asio::awaitable<StepResult> {
                      // Called once per branch output. The first call returns no event and the
                      // second ends the run, so the stop comes after both branches. The counter is
                      // shared between the calls and is not reset, which is enough for a workflow
                      // that runs once.
                      if (++*seen == 2) co_return StepOutput::single(stop(3));
                      co_return StepOutput::none();
                    },
                    1)));
  ASSERT_TRUE(run_workflow(*parent));
  // The parent: its run, six events (start, one::output, Go, both branch outputs, stop) and five step
  // spans; three child runs (one, b0, b1): a run, two events and one step each.
  auto spans = collector.take(12 + 3 * 4);
  // The parent's five step spans are one, go, fan and collect, the last counted twice because it
  // runs for each branch output.
  ASSERT_EQ(spans.size(), 24u);
  const auto runs = spans_named(spans, "workflow.run");
  // The run is picked by workflow name because the four run spans share one span name. The
  // reference points into runs, and the loop over the children compares addresses with it, so both
  // have to use the same vector.
  const auto& outer =
      *std::find_if(runs.begin(), runs.end(), [](const auto& r) { return r.fields.at("workflow_name") == "parent"; });
  EXPECT_EQ(outer.parent, "");

  const auto& sub = only(spans, "workflow.subworkflow");
  EXPECT_EQ(sub.parent, "workflow.run");
  EXPECT_EQ(sub.parent_fields, outer.fields);
  // The duration is compared with itself, so any value passes, while the other three values and
  // the set of fields have to match exactly.
  EXPECT_EQ(sub.fields, (std::map<std::string, std::string>{{"step_name", "one"},
                                                            {"event_type", "travik::StartEvent"},
                                                            {"otel.status_code", "OK"},
                                                            {"duration_ms", sub.fields.at("duration_ms")}}));

  const auto& parallel = only(spans, "workflow.parallel_subworkflows");
  EXPECT_EQ(parallel.parent_fields, outer.fields);
  EXPECT_EQ(parallel.fields.at("step_name"), "fan");
  EXPECT_EQ(parallel.fields.at("event_type"), "Go");
  EXPECT_EQ(parallel.fields.at("join_strategy"), "WaitAll");
  EXPECT_EQ(parallel.fields.at("branch_count"), "2");
  EXPECT_EQ(parallel.fields.at("otel.status_code"), "OK");

  // Every child run hangs under the step that started it, and its own steps under it.
  std::size_t children = 0;
  for (const auto& run : runs) {
    // Skips the parent's own run, which hangs under no step.
    if (&run == &outer) continue;
    ++children;
    EXPECT_EQ(run.fields.at("workflow_name"), "child");
    // An assertion, because the next line looks up step_name in the parent's fields and would
    // throw for a run without such a parent. Branch runs name the fan itself as their parent, with
    // no span per branch in between.
    ASSERT_TRUE(run.parent == "workflow.subworkflow" || run.parent == "workflow.parallel_subworkflows");
    EXPECT_EQ(run.parent_fields.at("step_name"), run.parent == "workflow.subworkflow" ? "one" : "fan");
  }
  EXPECT_EQ(children, 3u);
  for (const auto& inner : spans_named(spans, "workflow.step")) {
    // The parent's own steps, go and collect, have spans of the same name and are passed over.
    if (inner.fields.at("step_name") != "inner") continue;
    EXPECT_EQ(inner.parent, "workflow.run");
    EXPECT_EQ(inner.parent_fields.at("workflow_name"), "child");
  }
}

}  // namespace

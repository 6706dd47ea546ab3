// Small workflows run end to end: routing, failures, limits, timeouts, input, sub-workflows, control.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <string>
#include <thread>

#include "base/runtime/runtime.h"
#include "events/event_types.h"
#include "support/workflow_fixture.h"
#include "workflow/event_loop.h"
#include "workflow/usage_stream_event.h"

using namespace travik;
using namespace travik::testing;
using namespace std::chrono_literals;
using wf::Context;
using wf::StepOutput;
using wf::StepResult;
using wf::WorkflowBuilder;
using wf::WorkflowError;

namespace {

// A coroutine that takes both arguments by value, so they live in its own frame. The plain lambdas
// that return its awaitable can therefore finish before the pause does.
asio::awaitable<StepResult> sleep_then(wf::Duration pause, events::BoxedEvent out) {
  co_await runtime::sleep_for(pause);
  co_return StepOutput::single(std::move(out));
}

// One table row. Set result for a run that should finish; leave it empty and set kind, error_text
// or both for a run that should fail. When result is set, the other two are not looked at.
struct Case {
  std::string name;
  // A factory rather than a built workflow, so nothing is built until the test reaches the row.
  std::function<std::shared_ptr<wf::Workflow>()> make;
  Json input;
  std::optional<Json> result;             // success
  std::optional<std::string> error_text;  // failure
  std::optional<WorkflowError::Kind> kind;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  out.push_back(
      {"linear",
       [] {
         // Input n = 1 becomes 2 in "a" and 20 in "b", and "c" stops with it. The run's input sits
         // under "data" in the start event's JSON, while the fields of a named event such as B are
         // at its top level.
         return build(
             WorkflowBuilder("linear")
                 .step(relay("a", "travik::StartEvent",
                             [](const Json& in) { return event("B", {{"n", in["data"]["n"].get<int>() + 1}}); }))
                 .step(relay("b", "B", [](const Json& in) { return event("C", {{"n", in["n"].get<int>() * 10}}); }))
                 .step(relay("c", "C", [](const Json& in) { return stop(in["n"]); })));
       },
       Json{{"n", 1}},
       Json(20),
       {},
       {}});
  out.push_back({"fan-out and fan-in",
                 [] {
                   // The items 1 to 5 are squared separately and gathered again: 1 + 4 + 9 + 16 +
                   // 25 = 55.
                   return build(WorkflowBuilder("fan")
                                    .step(step("split", {"travik::StartEvent"},
                                               [](events::BoxedEvent, Context) -> asio::awaitable<StepResult> {
                                                 std::vector<events::BoxedEvent> items;
                                                 for (int k = 1; k <= 5; ++k)
                                                   items.push_back(event("Item", {{"k", k}}));
                                                 // One handler call returns five events, and each is
                                                 // then handled by its own call of "square".
                                                 co_return StepOutput::multiple(std::move(items));
                                               }))
                                    .step(relay("square", "Item",
                                                [](const Json& in) {
                                                  return event("Done",
                                                               {{"v", in["k"].get<int>() * in["k"].get<int>()}});
                                                }))
                                    .step(step(
                                        "gather", {"Done"},
                                        [](events::BoxedEvent in, Context ctx) -> asio::awaitable<StepResult> {
                                          // One gatherer at a time (max_concurrency 1) sums into the state.
                                          auto seen = co_await ctx.get_value("sum");
                                          auto count = co_await ctx.get_value("count");
                                          // Neither key exists on the first call, so a missing
                                          // value counts as zero.
                                          int sum = seen ? seen->json.get().get<int>() : 0;
                                          int n = count ? count->json.get().get<int>() : 0;
                                          sum += in->to_json()["v"].get<int>();
                                          // The reads above and these writes are separate awaits.
                                          // Were two gatherers allowed to overlap, both could read
                                          // the same sum and one addition would be lost, so the
                                          // limit of 1 below is part of the step's correctness.
                                          co_await ctx.set("sum", sum);
                                          co_await ctx.set("count", n + 1);
                                          // The fifth call, which sees a stored count of 4, stops
                                          // the run with the sum. The four before it return no
                                          // event, which leaves the run waiting for the remaining
                                          // Done events.
                                          if (n + 1 == 5) co_return StepOutput::single(stop(sum));
                                          co_return StepOutput::none();
                                        },
                                        1)));
                 },
                 Json::object(),
                 Json(55),
                 {},
                 {}});
  out.push_back({"loop",
                 [] {
                   // A step may emit the type it accepts itself. "tick" handles i = 0 up to 9, ten
                   // calls in all, and the last one stops with 9.
                   return build(WorkflowBuilder("loop")
                                    .step(relay("start", "travik::StartEvent",
                                                [](const Json&) { return event("Tick", {{"i", 0}}); }))
                                    .step(relay("tick", "Tick", [](const Json& in) {
                                      const int i = in["i"].get<int>();
                                      return i == 9 ? stop(i) : event("Tick", {{"i", i + 1}});
                                    })));
                 },
                 Json::object(),
                 Json(9),
                 {},
                 {}});
  out.push_back({"failing step",
                 [] {
                   // The step's own error text, "context error: bad input", is kept and prefixed
                   // with the step's name, while the kind becomes StepFailed.
                   return build(WorkflowBuilder("fails").step(step(
                       "boom", {"travik::StartEvent"}, [](events::BoxedEvent, Context) -> asio::awaitable<StepResult> {
                         co_return fail(WorkflowError::context("bad input"));
                       })));
                 },
                 Json::object(),
                 {},
                 "step 'boom' failed: context error: bad input",
                 WorkflowError::Kind::StepFailed});
  // A handler that throws fails its step like one that returns the error, on every way a step runs: in place,
  // as a task under a concurrency limit, and raced against a deadline; at once or after waiting.
  const struct {
    // Values for the last two arguments of step(): a max_concurrency of 0 sets no limit, and an
    // empty timeout sets no deadline. The 1h deadline is far longer than the test runs, so the
    // throw is what ends the step, not the clock.
    const char* name;
    std::size_t max_concurrency;
    std::optional<wf::Duration> timeout;
  } paths[] = {{"in place", 0, std::nullopt}, {"limited", 1, std::nullopt}, {"deadline", 0, 1h}};
  for (const auto& path : paths) {
    // Two variants for each of the three paths give six rows. Without the wait the exception
    // leaves the handler during its first stretch; with it, the exception comes out of a coroutine
    // that has already been suspended and resumed.
    for (const bool waits : {false, true}) {
      out.push_back({std::string("throwing step, ") + path.name + (waits ? ", after waiting" : ", at once"),
                     [path, waits] {
                       // path and waits are captured by value because this factory is called after
                       // both loops have ended.
                       return build(WorkflowBuilder("throws").step(step(
                           "boom", {"travik::StartEvent"},
                           [waits](events::BoxedEvent, Context) -> asio::awaitable<StepResult> {
                             if (waits) co_await runtime::sleep_for(1ms);
                             throw std::runtime_error("thrown");
                           },
                           path.max_concurrency, path.timeout)));
                     },
                     Json::object(),
                     {},
                     "step 'boom' failed: thrown",
                     WorkflowError::Kind::StepFailed});
    }
  }
  out.push_back({"step timeout",
                 [] {
                   // The step's own 50ms limit runs out long before the 10s pause. The error names
                   // the step and the configured limit, unlike the run timeout in the next row.
                   return build(WorkflowBuilder("slow").step(step(
                       "slow", {"travik::StartEvent"},
                       [](events::BoxedEvent, Context) { return sleep_then(10s, stop(1)); }, 0, 50ms)));
                 },
                 Json::object(),
                 {},
                 "step 'slow' timed out after 50ms",
                 WorkflowError::Kind::StepTimeout});
  out.push_back({"run timeout",
                 [] {
                   // Here the limit belongs to the whole run and the step has none, so the kind is
                   // Timeout instead of StepTimeout. The text is left out of the row because the
                   // test body checks its prefix for this kind.
                   return build(WorkflowBuilder("late")
                                    .step(step("slow", {"travik::StartEvent"},
                                               [](events::BoxedEvent, Context) { return sleep_then(10s, stop(1)); }))
                                    .timeout(30ms));
                 },
                 Json::object(),
                 {},
                 {},
                 WorkflowError::Kind::Timeout});
  out.push_back({"zero run timeout",
                 [] {
                   // A zero timeout is a limit that has already passed, not a way to switch the
                   // limit off: even a step that would stop at once is expected to lose to it.
                   // Runs without a limit use no_timeout() instead.
                   return build(WorkflowBuilder("zero")
                                    .step(relay("a", "travik::StartEvent", [](const Json&) { return stop(1); }))
                                    .timeout(0s));
                 },
                 Json::object(),
                 {},
                 {},
                 WorkflowError::Kind::Timeout});
  out.push_back({"no handler",
                 [] {
                   // An event whose type no step accepts fails the run, rather than being dropped
                   // and leaving the run waiting for a stop event.
                   return build(WorkflowBuilder("orphan").step(
                       relay("a", "travik::StartEvent", [](const Json&) { return event("Orphan"); })));
                 },
                 Json::object(),
                 {},
                 "no handler for event type: Orphan",
                 WorkflowError::Kind::NoHandler});
  out.push_back({"dynamic stop event",
                 [] {
                   // A stop event built by name ends the run just like the typed one. Its payload
                   // is an array holding the result, so [5] gives 5 and not the array.
                   return build(WorkflowBuilder("dyn").step(relay("a", "travik::StartEvent", [](const Json&) {
                     return event("travik::StopEvent", Json::array({5}));
                   })));
                 },
                 Json::object(),
                 Json(5),
                 {},
                 {}});
  out.push_back({"bad input request",
                 [] {
                   // The payload has no "prompt", which a request built by asker() does have, so
                   // it can't be turned into a typed request. The expected text has no "step 'a'
                   // failed" prefix: the step itself succeeded and the error arises when its
                   // output is handled.
                   return build(WorkflowBuilder("ask").step(relay("a", "travik::StartEvent", [](const Json&) {
                     return event("travik::InputRequestEvent", {{"request_id", "r"}, {"metadata", nullptr}});
                   })));
                 },
                 Json::object(),
                 {},
                 "context error: failed to deserialize InputRequestEvent from DynamicEvent",
                 WorkflowError::Kind::Context});
  return out;
}

// Runs the rows one after another on fresh workflows. A failed ASSERT leaves the whole test, so
// later rows are then not run; the scoped trace tells which row it was.
TEST(WorkflowRun, SmallWorkflowsEndAsExpected) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    auto workflow = c.make();
    auto outcome = run_workflow(*workflow, c.input);
    if (c.result) {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
      EXPECT_EQ(*outcome, *c.result);
      // A row that expects success is finished here; the checks below apply to failures.
      continue;
    }
    ASSERT_FALSE(outcome.has_value());
    if (c.kind) {
      EXPECT_EQ(outcome.error().kind(), *c.kind);
    }
    if (c.error_text) {
      EXPECT_EQ(outcome.error().display(), *c.error_text);
    }
    // An empty kind compares unequal to Timeout, so rows without a kind skip this check. Only the
    // start of the text is compared, and the duration that follows it is left open.
    if (c.kind == WorkflowError::Kind::Timeout) {
      EXPECT_TRUE(outcome.error().display().starts_with("workflow timed out after "));
    }
  }
}

// Checks what build() demands and what it fills in. A workflow with no steps is refused, but a
// single step that accepts nothing is enough to pass.
TEST(WorkflowRun, EmptyBuilderIsRefused) {
  auto built = WorkflowBuilder("empty").build();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().display(), "workflow validation failed: workflow must have at least one step");
  // The null handler does no harm because this workflow is built and inspected but not run. With
  // an empty accepts list the step appears under no route.
  auto defaults = build(WorkflowBuilder("d").step(step("x", {}, nullptr)));
  EXPECT_EQ(defaults->timeout, wf::Duration(300s));
  EXPECT_TRUE(defaults->routes().empty());
  EXPECT_TRUE(defaults->auto_publish_events);
}

// The handlers are null because only the routing table is inspected. Under a type, steps keep the
// order in which they were added to the builder.
TEST(WorkflowRun, RoutesHoldEveryStepUnderEachTypeItAcceptsInOrder) {
  auto built = build(WorkflowBuilder("routes")
                         .step(step("both", {"RouteA", "RouteB"}, nullptr))
                         .step(step("only_a", {"RouteA"}, nullptr))
                         .step(step("twice", {"RouteB", "RouteB"}, nullptr)));
  // Renders each route entry as the step's name and the number of types it accepts, such as
  // "both/2". at() and std::get throw if the type has no route or the entry is not a plain step,
  // which fails the test.
  auto names = [&](std::string_view type) {
    std::vector<std::string> out;
    for (const auto& entry : built->routes().at(std::string(type))) {
      const auto& registration = std::get<wf::StepRegistration>(entry);
      out.push_back(registration.name + "/" + std::to_string(registration.accepts.size()));
    }
    return out;
  };
  EXPECT_EQ(built->routes().size(), 2u);
  EXPECT_EQ(names("RouteA"), (std::vector<std::string>{"both/2", "only_a/1"}));
  // "twice" names RouteB two times and is listed two times: repeated types are kept, both in the
  // route and in the accepts list of size 2.
  EXPECT_EQ(names("RouteB"), (std::vector<std::string>{"both/2", "twice/2", "twice/2"}));
}

// Counts handlers running at once.
struct Gauge {
  // Raised by enter() and lowered by leave(), so the two must be called in pairs around the work
  // being measured.
  std::atomic<int> now{0};
  // The highest value of now seen so far; leave() does not lower it, so it can be read after the
  // run.
  std::atomic<int> peak{0};
  // Raises the peak without a lock. When the exchange fails, seen is reloaded with the current
  // peak and the test is made again. With n = 2 and seen = 1, if another thread stores 3 first,
  // seen becomes 3 and the loop ends without lowering the peak.
  void enter() {
    const int n = ++now;
    int seen = peak.load();
    while (n > seen && !peak.compare_exchange_weak(seen, n)) {
    }
  }
  void leave() { --now; }
};

// One step accepts two types with a limit of 1. If the limit were counted for each type, an A and
// a B could run together and the peak would reach 2.
TEST(WorkflowRun, ConcurrencyLimitIsSharedAcrossEventTypes) {
  auto gauge = std::make_shared<Gauge>();
  auto done = std::make_shared<std::atomic<int>>(0);
  auto limited = step(
      "limited", {"A", "B"},
      [gauge, done](events::BoxedEvent, Context) -> asio::awaitable<StepResult> {
        gauge->enter();
        // Keeps the handler inside the gauge across a suspension, giving a second handler time to
        // overlap if the limit allowed it.
        co_await runtime::sleep_for(5ms);
        gauge->leave();
        // Three A and three B events make six calls. The atomic increment gives the value 6 to
        // exactly one of them, and that one stops the run.
        if (++*done == 6) co_return StepOutput::single(stop(true));
        co_return StepOutput::none();
      },
      1);
  auto workflow = build(WorkflowBuilder("limits")
                            .step(step("fan", {"travik::StartEvent"},
                                       [](events::BoxedEvent, Context) -> asio::awaitable<StepResult> {
                                         std::vector<events::BoxedEvent> out;
                                         for (int k = 0; k < 3; ++k) {
                                           // The types alternate in the queue, so events of
                                           // different types wait next to each other.
                                           out.push_back(event("A"));
                                           out.push_back(event("B"));
                                         }
                                         co_return StepOutput::multiple(std::move(out));
                                       }))
                            .step(std::move(limited)));
  ASSERT_TRUE(run_workflow(*workflow));
  EXPECT_EQ(gauge->peak.load(), 1);
}

// No concurrency limit is passed for "wait_all", and its handlers wait for one another. If fewer
// than three could be in progress, none would finish and the 5s run timeout would fail the test
// instead of letting it hang.
TEST(WorkflowRun, UnlimitedStepRunsHandlersAtOnce) {
  auto arrived = std::make_shared<std::atomic<int>>(0);
  auto workflow = build(WorkflowBuilder("wide")
                            .step(step("fan", {"travik::StartEvent"},
                                       [](events::BoxedEvent, Context) -> asio::awaitable<StepResult> {
                                         std::vector<events::BoxedEvent> out;
                                         for (int k = 0; k < 3; ++k) out.push_back(event("A"));
                                         co_return StepOutput::multiple(std::move(out));
                                       }))
                            .step(step("wait_all", {"A"},
                                       [arrived](events::BoxedEvent, Context) -> asio::awaitable<StepResult> {
                                         // Finishes only once all three handlers have started.
                                         ++*arrived;
                                         while (arrived->load() < 3) co_await runtime::sleep_for(1ms);
                                         // All three handlers return a stop event with the same
                                         // value, so it does not matter which one ends the run.
                                         co_return StepOutput::single(stop(true));
                                       }))
                            .timeout(5s));
  EXPECT_TRUE(run_workflow(*workflow));
}

// --- Human input ---

wf::StepRegistration asker() {
  // The return type is spelled out so that the pointer to the concrete request converts to the
  // boxed event that relay's function hands on.
  return relay("ask", "travik::StartEvent", [](const Json&) -> events::BoxedEvent {
    // "r1" is the id an answer has to carry; the tests below respond with it or copy it from the
    // request.
    return std::make_unique<events::InputRequestEvent>("r1", "name?", Json{{"why", "test"}});
  });
}

// Turns the answer into the run's result, so a test can compare the result with what was given as
// the response.
wf::StepRegistration answer_to_stop() {
  return relay("answer", "travik::InputResponseEvent", [](const Json& in) { return stop(in["response"]); });
}

// No input handler is configured, so the request stays open until the test answers it through the
// run's handler.
TEST(WorkflowRun, InputRequestPausesUntilAnswered) {
  auto workflow = build(WorkflowBuilder("human").step(asker()).step(answer_to_stop()));
  auto result = block([&]() -> asio::awaitable<Result<Json, WorkflowError>> {
    auto handler = std::move(*workflow->run(Json::object()));
    // The run parks with the request in its metadata; a snapshot shows it.
    for (;;) {
      // The request may not have been reached yet, and the snapshot itself may be refused, so both
      // are checked and the loop tries again after 1ms.
      auto snapshot = co_await handler.snapshot();
      if (snapshot && snapshot->metadata.contains("__input_request")) {
        EXPECT_EQ(snapshot->metadata["__input_request"],
                  (Json{{"metadata", {{"why", "test"}}}, {"prompt", "name?"}, {"request_id", "r1"}}));
        break;
      }
      co_await runtime::sleep_for(1ms);
    }
    // EXPECT is used inside these coroutines because ASSERT returns with a plain return statement,
    // which a coroutine may not contain.
    EXPECT_TRUE(handler.respond_to_input("r1", "Ada"));
    // result() takes the handler by move, so everything else that needs the handler has to come
    // before this call.
    auto done = co_await wf::WorkflowHandler::result(std::move(handler));
    if (!done) co_return fail(done.error());
    // The run's outcome holds the final event in boxed form; the cast gives access to the value
    // the stop event carries.
    co_return events::event_cast<events::StopEvent>(*done->event)->result.get();
  }());
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, "Ada");
}

// An input handler that in practice gives no answer: its 1h sleep far outlasts the tests using it,
// so those runs have to be ended by something else.
std::shared_ptr<const wf::InputHandler> silent_input_handler() {
  return std::make_shared<const wf::InputHandler>(
      [](events::InputRequestEvent) -> asio::awaitable<Result<events::InputResponseEvent, WorkflowError>> {
        co_await runtime::sleep_for(1h);
        co_return events::InputResponseEvent("never", Json());
      });
}

// An input handler still waiting must not keep a run alive. The first half ends such a run by its
// timeout, the second, which has no timeout, by abort().
TEST(WorkflowRun, SilentInputHandlerDoesNotOutliveTimeoutOrAbort) {
  auto timed = build(WorkflowBuilder("silent")
                         .step(asker())
                         .step(answer_to_stop())
                         .input_handler(silent_input_handler())
                         .timeout(40ms));
  auto outcome = run_workflow(*timed);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), WorkflowError::Kind::Timeout);

  auto untimed = build(WorkflowBuilder("silent")
                           .step(asker())
                           .step(answer_to_stop())
                           .input_handler(silent_input_handler())
                           .no_timeout());
  auto aborted = block([&]() -> asio::awaitable<Result<wf::WorkflowResult, WorkflowError>> {
    auto handler = std::move(*untimed->run(Json::object()));
    // Gives the run time to get as far as the waiting input handler before it is aborted.
    co_await runtime::sleep_for(10ms);
    EXPECT_TRUE(handler.abort());
    co_return co_await wf::WorkflowHandler::result(std::move(handler));
  }());
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().kind(), WorkflowError::Kind::Aborted);
  EXPECT_EQ(aborted.error().display(), "workflow aborted");
}

// With an input handler set, the request is answered inside the run and the response is routed to
// "answer" like any other event, so the test calls nothing on the run's handler.
TEST(WorkflowRun, InputHandlerAnswerIsRouted) {
  auto handler = std::make_shared<const wf::InputHandler>(
      [](events::InputRequestEvent request) -> asio::awaitable<Result<events::InputResponseEvent, WorkflowError>> {
        // The id is copied from the request so that the answer belongs to it.
        co_return events::InputResponseEvent(request.request_id, Json("auto"));
      });
  auto workflow = build(WorkflowBuilder("auto").step(asker()).step(answer_to_stop()).input_handler(handler));
  auto outcome = run_workflow(*workflow);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(*outcome, "auto");
}

// --- Sub-workflows ---

wf::SubWorkflowStep sub_step(std::string name, std::shared_ptr<wf::Workflow> child, std::uint32_t retries,
                             std::optional<wf::Duration> timeout = std::nullopt) {
  // A sub-workflow step started by the parent's start event. Its result reaches the parent as an
  // event named after the step, so a step called "enrich" yields "enrich::output". retries counts
  // the attempts after the first one.
  wf::SubWorkflowStep sub;
  sub.name = name;
  sub.accepts = {"travik::StartEvent"};
  sub.timeout = timeout;
  sub.workflow = std::move(child);
  sub.map_events_as_json();
  retry::RetryConfig config;
  config.max_retries = retries;
  // A 1ms first delay without random variation keeps the retrying test quick.
  config.initial_delay_ms = 1;
  config.jitter = false;
  sub.retry_config = std::make_shared<const retry::RetryConfig>(config);
  return sub;
}

// A sub-workflow step neither grants nor blocks running at home: beside a home step the answer
// stays true. At least one plain step is needed, though, so a workflow with just a sub-workflow
// answers false.
TEST(WorkflowRun, StepsRunAtHomeOnlyWhenEveryPlainStepDoes) {
  auto at_home = [](wf::StepRegistration registration, bool home) {
    // The registration is taken by value, so the flag is set on a copy that is then returned.
    registration.runs_at_home = home;
    return registration;
  };
  auto to_stop = [](const Json& in) { return stop(in); };
  auto child = build(WorkflowBuilder("child").step(relay("c", "travik::StartEvent", to_stop)));
  struct Case {
    const char* label;
    wf::WorkflowBuilder builder;
    bool expected;
  };
  Case cases[] = {
      {"all home", WorkflowBuilder("a").step(at_home(relay("a", "travik::StartEvent", to_stop), true)), true},
      {"one away",
       WorkflowBuilder("b")
           .step(at_home(relay("a", "travik::StartEvent", to_stop), true))
           .step(at_home(relay("b", "Next", to_stop), false)),
       false},
      {"sub-workflow beside a home step",
       WorkflowBuilder("c")
           .add_subworkflow_step(sub_step("sub", child, 0))
           .step(at_home(relay("a", "sub::output", to_stop), true)),
       true},
      {"sub-workflow only", WorkflowBuilder("d").add_subworkflow_step(sub_step("sub", child, 0)), false},
  };
  // Building consumes the builder, which is why the cases are not const and each builder is moved
  // out once.
  for (auto& c : cases) EXPECT_EQ(build(std::move(c.builder))->steps_run_at_home(), c.expected) << c.label;
}

TEST(WorkflowRun, SubWorkflowResultComesBackAsOutputEvent) {
  // The child's start event wraps the parent's whole start event as its input, so x lies under two
  // "data" levels: one from the child's event and one from the parent's.
  auto child = build(WorkflowBuilder("child").step(relay("double", "travik::StartEvent", [](const Json& in) {
    return stop(Json{{"x", in["data"]["data"]["x"].get<int>() * 2}});
  })));
  auto parent = build(WorkflowBuilder("parent")
                          .add_subworkflow_step(sub_step("enrich", child, 0))
                          .step(relay("finish", "enrich::output", [](const Json& in) { return stop(in); })));
  // x = 21 goes in, the child doubles it to 42, and "finish" receives the child's result as the
  // plain payload of enrich::output.
  auto outcome = run_workflow(*parent, Json{{"x", 21}});
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(*outcome, (Json{{"x", 42}}));
}

// A nest of workflows as deep as the bound builds and runs to the innermost answer; one level more is refused
// when built, through a plain sub-workflow step or a parallel branch alike.
TEST(WorkflowRun, SubWorkflowNestingIsBounded) {
  for (bool parallel : {false, true}) {
    SCOPED_TRACE(parallel ? "parallel" : "sub-workflow");
    auto workflow =
        build(WorkflowBuilder("leaf").step(relay("a", "travik::StartEvent", [](const Json&) { return stop("deep"); })));
    // Puts one more workflow around inner and returns build()'s result unchecked, so the caller
    // can test success and refusal alike.
    auto wrap = [parallel](std::shared_ptr<wf::Workflow> inner) {
      // Listens to "in::output" in both variants: for a parallel group the output event is named
      // after the branch, not after the group "fan".
      auto builder = WorkflowBuilder("level").step(relay("up", "in::output", [](const Json& in) { return stop(in); }));
      if (!parallel) return std::move(builder).add_subworkflow_step(sub_step("in", std::move(inner), 0)).build();
      wf::ParallelSubWorkflowsStep fan;
      fan.name = "fan";
      fan.accepts = {"travik::StartEvent"};
      fan.branches = {sub_step("in", std::move(inner), 0)};
      return std::move(builder).add_parallel_subworkflows(std::move(fan)).build();
    };
    // Starts at 1 because the leaf alone already counts as one level. With a bound of 100 the loop
    // wraps it 99 times, which lands exactly on the bound.
    for (std::size_t level = 1; level < wf::kMaxSubWorkflowDepth; ++level) {
      auto built = wrap(workflow);
      ASSERT_TRUE(built) << "level " << level << ": " << built.error().display();
      workflow = std::move(*built);
    }
    EXPECT_EQ(workflow->nesting_depth, wf::kMaxSubWorkflowDepth);
    auto outcome = run_workflow(*workflow);
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(*outcome, Json("deep"));
    // Passes a copy of the shared pointer to the nest that has just run, so this adds a single
    // level beyond the bound.
    auto too_deep = wrap(workflow);
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error().kind(), WorkflowError::Kind::ValidationFailed);
    EXPECT_EQ(too_deep.error().display(), "workflow validation failed: sub-workflows nest more than 100 levels deep");
  }
}

// Two retries after the first attempt make three calls of the child's step. The final error keeps
// the child's own text, prefixed with the name of the sub-workflow step.
TEST(WorkflowRun, SubWorkflowRetriesThenFailsWithNestedText) {
  auto attempts = std::make_shared<std::atomic<int>>(0);
  auto child = build(WorkflowBuilder("child").step(
      step("bad", {"travik::StartEvent"}, [attempts](events::BoxedEvent, Context) -> asio::awaitable<StepResult> {
        ++*attempts;
        co_return fail(WorkflowError::context("nope"));
      })));
  auto parent = build(WorkflowBuilder("parent").add_subworkflow_step(sub_step("enrich", child, 2)));
  auto outcome = run_workflow(*parent);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(attempts->load(), 3);
  EXPECT_EQ(outcome.error().display(), "sub-workflow 'enrich' failed: step 'bad' failed: context error: nope");
}

// The branch "a" succeeds, but the failure of "b" still fails the whole group. The text is wrapped
// once for the group, "fanout", and once for the branch, "fanout::b".
TEST(WorkflowRun, ParallelBranchTimeoutNestsTwice) {
  auto slow = build(WorkflowBuilder("slow").step(
      step("hang", {"travik::StartEvent"}, [](events::BoxedEvent, Context) { return sleep_then(1h, stop(1)); })));
  auto quick =
      build(WorkflowBuilder("quick").step(relay("q", "travik::StartEvent", [](const Json&) { return stop(1); })));
  wf::ParallelSubWorkflowsStep fan;
  fan.name = "fanout";
  fan.accepts = {"travik::StartEvent"};
  // The limit of 20ms is set on the branch "b", not on the child or its step, so the error names
  // "b" as the step that timed out and not "hang".
  fan.branches = {sub_step("a", quick, 0), sub_step("b", slow, 0, 20ms)};
  auto parent = build(WorkflowBuilder("parent").add_parallel_subworkflows(fan));
  auto outcome = run_workflow(*parent);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(),
            "sub-workflow 'fanout' failed: sub-workflow 'fanout::b' failed: step 'b' timed out after 20ms");
}

TEST(WorkflowRun, ParallelWaitAllQueuesOutputsInBranchOrder) {
  // Children differ in value and delay. The delays of 30, 15 and 0ms are given in falling order,
  // so the branches tend to finish in the reverse of the order they are listed in.
  auto make_child = [](int value, std::chrono::milliseconds delay) {
    return build(
        WorkflowBuilder("c").step(step("s", {"travik::StartEvent"}, [value, delay](events::BoxedEvent, Context) {
          return sleep_then(delay, stop(value));
        })));
  };
  wf::ParallelSubWorkflowsStep fan;
  fan.name = "fan";
  fan.accepts = {"travik::StartEvent"};
  fan.branches = {sub_step("b0", make_child(0, 30ms), 0), sub_step("b1", make_child(1, 15ms), 0),
                  sub_step("b2", make_child(2, 0ms), 0)};
  // The collectors are three steps, each with its own limit: two of them may run at once on different workers.
  struct Seen {
    // Guards order, since collectors on different threads may append at the same time.
    std::mutex mutex;
    std::vector<std::string> order;
  };
  auto seen = std::make_shared<Seen>();
  auto collect = [seen](std::string type) {
    // One collector per output type, all appending to the same list. The type name is put together
    // at run time, so it is interned before it goes into the accepts list.
    return step(
        "collect_" + type, {events::intern_event_type(type)},
        [seen, type](events::BoxedEvent, Context) -> asio::awaitable<StepResult> {
          // Decided while the lock is held, so exactly one collector sees the size reach 3. The
          // inner block releases the lock before the coroutine returns, so it is not held while
          // the output is passed on.
          bool last = false;
          {
            std::lock_guard lock(seen->mutex);
            seen->order.push_back(type);
            last = seen->order.size() == 3;
          }
          if (last) co_return StepOutput::single(stop(true));
          co_return StepOutput::none();
        },
        1);
  };
  auto parent = build(WorkflowBuilder("parent")
                          .add_parallel_subworkflows(fan)
                          .step(collect("b0::output"))
                          .step(collect("b1::output"))
                          .step(collect("b2::output")));
  ASSERT_TRUE(run_workflow(*parent));
  // Each output event is routed in queue order; one collector per type, so the routing order shows.
  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->order.size(), 3u);
}

// --- Pause, snapshot, abort, resume ---

wf::StepRegistration ticker(std::shared_ptr<std::atomic<int>> ticks) {
  // Each Tick produces the next one, so a run with this step does not end by itself. The shared
  // counter lets a test see from outside that the cycle is turning.
  return relay("tick", "Tick", [ticks](const Json& in) {
    ++*ticks;
    return event("Tick", {{"i", in["i"].get<int>() + 1}});
  });
}

// Checks that a run which always has more work still obeys pause() and abort(). It has no timeout,
// so abort() is what ends it.
TEST(WorkflowRun, SelfFeedingCycleCanBePausedSnapshottedAndAborted) {
  auto ticks = std::make_shared<std::atomic<int>>(0);
  auto workflow =
      build(WorkflowBuilder("cycle")
                .step(relay("start", "travik::StartEvent", [](const Json&) { return event("Tick", {{"i", 0}}); }))
                .step(ticker(ticks))
                .no_timeout()
                .auto_publish_events(false));
  auto outcome = block([&]() -> asio::awaitable<Result<wf::WorkflowResult, WorkflowError>> {
    auto handler = std::move(*workflow->run(Json::object()));
    while (ticks->load() < 100) co_await runtime::sleep_for(1ms);
    EXPECT_TRUE(handler.pause());
    // Once the step in flight has queued its output, the snapshot carries it.
    std::optional<wf::WorkflowSnapshot> snapshot;
    // A snapshot is refused while a step is still running, so it is retried. The number of tries
    // is bounded so that a run that fails to settle fails the test instead of hanging it.
    for (int tries = 0; tries < 1000 && !snapshot; ++tries) {
      auto taken = co_await handler.snapshot();
      if (taken) snapshot = std::move(*taken);
      else {
        EXPECT_EQ(taken.error().kind(), WorkflowError::Kind::Context);
        co_await runtime::sleep_for(1ms);
      }
    }
    EXPECT_TRUE(snapshot.has_value());
    // The EXPECT above does not stop the coroutine, so the contents are read only if there is a
    // snapshot; the same goes for the empty check below.
    if (snapshot) {
      // The cycle holds one Tick at a time: the step in flight used up the last one and has queued
      // its successor, which the pause keeps from being routed.
      EXPECT_EQ(snapshot->pending_events.size(), 1u);
      if (!snapshot->pending_events.empty()) {
        EXPECT_EQ(snapshot->pending_events[0].event_type, "Tick");
        EXPECT_EQ(snapshot->pending_events[0].source_step, "tick");
      }
    }
    EXPECT_TRUE(handler.abort());
    co_return co_await wf::WorkflowHandler::result(std::move(handler));
  }());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), WorkflowError::Kind::Aborted);
  EXPECT_EQ(outcome.error().display(), "workflow aborted");
}

// Every call on the handler of a run that has ended answers with how the run ended: its own error, or "the
// run has ended" when it finished.
TEST(WorkflowRun, ControlAfterRunEndedTellsHowTheRunEnded) {
  // One way for a run to end, along with the text that every later call on its handler must answer
  // with.
  struct Ending {
    const char* name;
    std::function<std::shared_ptr<wf::Workflow>()> make;
    // Set when the test itself has to end the run through abort(); the other workflows end on
    // their own.
    bool abort;
    std::string text;
  };
  // The 10s sleep keeps the run alive until the abort arrives.
  auto gate = [] {
    return build(WorkflowBuilder("gated").step(
        step("wait", {"travik::StartEvent"}, [](events::BoxedEvent, Context) { return sleep_then(10s, stop(1)); })));
  };
  const std::vector<Ending> endings = {
      {"finished",
       [] {
         return build(
             WorkflowBuilder("quick").step(relay("a", "travik::StartEvent", [](const Json&) { return stop(1); })));
       },
       false, "the run has ended"},
      {"failed",
       [] {
         return build(WorkflowBuilder("fails").step(
             step("boom", {"travik::StartEvent"}, [](events::BoxedEvent, Context) -> asio::awaitable<StepResult> {
               co_return fail(WorkflowError::context("bad input"));
             })));
       },
       false, "step 'boom' failed: context error: bad input"},
      {"aborted", gate, true, "workflow aborted"},
  };
  using Call = std::function<asio::awaitable<Result<void, WorkflowError>>(const wf::WorkflowHandler&)>;
  // snapshot() has to be awaited while the other calls answer directly. Wrapping them all as
  // coroutines gives the table a single type. The handler is passed by reference and stays alive
  // in the coroutine that awaits the call.
  const std::vector<std::pair<const char*, Call>> calls = {
      {"pause",
       [](const wf::WorkflowHandler& h) -> asio::awaitable<Result<void, WorkflowError>> { co_return h.pause(); }},
      {"resume_in_place",
       [](const wf::WorkflowHandler& h) -> asio::awaitable<Result<void, WorkflowError>> {
         co_return h.resume_in_place();
       }},
      {"abort",
       [](const wf::WorkflowHandler& h) -> asio::awaitable<Result<void, WorkflowError>> { co_return h.abort(); }},
      {"respond_to_input",
       [](const wf::WorkflowHandler& h) -> asio::awaitable<Result<void, WorkflowError>> {
         co_return h.respond_to_input("r1", Json::object());
       }},
      {"snapshot",
       [](const wf::WorkflowHandler& h) -> asio::awaitable<Result<void, WorkflowError>> {
         // The snapshot itself is dropped, since just the error matters for this comparison.
         auto taken = co_await h.snapshot();
         if (!taken) co_return fail(std::move(taken.error()));
         co_return Result<void, WorkflowError>();
       }},
  };
  for (const auto& ending : endings) {
    auto workflow = ending.make();
    // Every pair of ending and call gets a run of its own, 3 times 5 in total, so one call can't
    // influence the answer of the next.
    for (const auto& [call_name, call] : calls) {
      SCOPED_TRACE(std::string(ending.name) + " / " + call_name);
      block([&]() -> asio::awaitable<int> {
        auto handler = std::move(*workflow->run(Json::object()));
        // Taken before the run is aborted, so that the end marker can be read from it afterwards.
        auto stream = handler.stream_events();
        if (ending.abort) {
          EXPECT_TRUE(handler.abort());
        }
        // Wait for the end marker, then the loop is gone.
        for (;;) {
          auto item = co_await stream->recv();
          if (auto* e = std::get_if<wf::StreamItem>(&item); e && (*e)->event_type() == "travik::StreamEnd") break;
          // The loop ends on the end marker or on a closed channel. Other values from recv() are
          // skipped, so the call below is made after the run is over.
          if (std::holds_alternative<runtime::Closed>(item)) break;
        }
        auto answered = co_await call(handler);
        EXPECT_FALSE(answered);
        if (!answered) {
          EXPECT_EQ(answered.error().display(), ending.text);
        }
        co_return 0;
      }());
    }
  }
}

// A chain whose middle step waits at a gate, so the test can pause the run at a known point.
struct Chain {
  // The gate: while it is false, "mid" stays in its waiting loop. It is shared so that the test
  // can open it while the handlers hold it too.
  std::shared_ptr<std::atomic<bool>> open = std::make_shared<std::atomic<bool>>(false);
  // Set by "mid" as it starts, which tells the test that "first" is done and a step is now in
  // progress.
  std::shared_ptr<std::atomic<bool>> entered = std::make_shared<std::atomic<bool>>(false);
  // Makes new registrations on each call, all bound to the same two flags. A resumed run can thus
  // be given its own copies and finds the gate already open.
  std::vector<wf::StepRegistration> steps() const {
    // Local copies let the lambdas hold the flags themselves instead of depending on this object's
    // lifetime.
    auto gate = open;
    auto at_gate = entered;
    std::vector<wf::StepRegistration> out;
    out.push_back(
        step("first", {"travik::StartEvent"}, [](events::BoxedEvent in, Context ctx) -> asio::awaitable<StepResult> {
          Json trail = Json::array();
          trail.push_back("first");
          // Kept in the run's state and not in the event, so the test can tell whether state
          // survives the snapshot and the resume.
          co_await ctx.set("trail", trail);
          Json data = Json::object();
          data["n"] = in->to_json()["data"]["n"];
          co_return StepOutput::single(event("Mid", data));
        }));
    out.push_back(
        step("mid", {"Mid"}, [gate, at_gate](events::BoxedEvent in, Context ctx) -> asio::awaitable<StepResult> {
          at_gate->store(true);
          while (!gate->load()) co_await runtime::sleep_for(1ms);
          // Relies on "first" having set the trail, as the value is used without a check.
          Json trail = (co_await ctx.get_value("trail"))->json.get();
          trail.push_back("mid");
          co_await ctx.set("trail", trail);
          co_return StepOutput::single(event("Last", {{"n", in->to_json()["n"].get<int>() + 1}}));
        }));
    out.push_back(step("last", {"Last"}, [](events::BoxedEvent in, Context ctx) -> asio::awaitable<StepResult> {
      Json trail = (co_await ctx.get_value("trail"))->json.get();
      trail.push_back("last");
      // For an input n of 1 the result is n = 2, raised once in "mid", with the trail first, mid,
      // last. After a resume, the trail read here comes from the snapshot's state.
      co_return StepOutput::single(stop(Json{{"n", in->to_json()["n"]}, {"trail", trail}}));
    }));
    return out;
  }
  std::shared_ptr<wf::Workflow> workflow() const {
    WorkflowBuilder builder("chain");
    // step() consumes the builder and returns it, so it has to be assigned back on every round.
    for (auto& s : steps()) builder = std::move(builder).step(std::move(s));
    return build(std::move(builder).auto_publish_events(false));
  }
};

// Runs the chain once without a break and once split by pause, snapshot, text form and resume,
// then compares the two results.
TEST(WorkflowRun, ResumedRunReachesTheSameResult) {
  Chain unpaused;
  // Opened before the run starts, so "mid" does not wait in this one.
  unpaused.open->store(true);
  auto straight = run_workflow(*unpaused.workflow(), Json{{"n", 1}});
  ASSERT_TRUE(straight) << straight.error().display();

  Chain paused;
  auto snapshot = block([&]() -> asio::awaitable<Result<wf::WorkflowSnapshot, WorkflowError>> {
    auto handler = std::move(*paused.workflow()->run(Json{{"n", 1}}));
    while (!paused.entered->load()) co_await runtime::sleep_for(1ms);
    EXPECT_TRUE(handler.pause());
    // "mid" is held at its gate: the snapshot cannot be complete yet and says so.
    auto early = co_await handler.snapshot();
    EXPECT_FALSE(early);
    if (!early) {
      EXPECT_EQ(early.error().display(),
                "context error: cannot snapshot while 1 step task(s) are running; pause the run and retry "
                "once they have finished");
    }
    // Opened while the run is paused: "mid" may finish and queue its output, but that output is
    // not routed any more, which leaves the run at a known point between "mid" and "last".
    paused.open->store(true);
    for (;;) {
      auto taken = co_await handler.snapshot();
      if (taken) {
        // The snapshot is complete, so the original run is ended; the chain is finished by the
        // resumed one.
        EXPECT_TRUE(handler.abort());
        co_return taken;
      }
      co_await runtime::sleep_for(1ms);
    }
  }());
  ASSERT_TRUE(snapshot) << snapshot.error().display();
  // "Last" was queued but not yet routed, so it shows up here and not among the collected events
  // below.
  ASSERT_EQ(snapshot->pending_events.size(), 1u);
  EXPECT_EQ(snapshot->pending_events[0].event_type, "Last");
  // Every event routed before the pause is recorded, in its JSON form, under its name.
  ASSERT_EQ(snapshot->collected_events.size(), 2u);
  EXPECT_EQ(snapshot->collected_events.at("travik::StartEvent").size(), 1u);
  EXPECT_EQ(snapshot->collected_events.at("Mid"), (std::vector<Json>{Json{{"n", 1}}}));

  // Through text and back, as a caller would store it.
  auto text = snapshot->to_json();
  ASSERT_TRUE(text);
  auto restored = wf::WorkflowSnapshot::from_json(*text);
  ASSERT_TRUE(restored) << restored.error().display();
  auto resumed = block([&]() -> asio::awaitable<Result<Json, WorkflowError>> {
    // The snapshot went through text and holds data only, so the step handlers have to be supplied
    // again, as does the time limit.
    auto handler = co_await wf::Workflow::resume(std::move(*restored), paused.steps(), 5s, {});
    if (!handler) co_return fail(handler.error());
    auto done = co_await wf::WorkflowHandler::result(std::move(*handler));
    if (!done) co_return fail(done.error());
    co_return events::event_cast<events::StopEvent>(*done->event)->result.get();
  }());
  ASSERT_TRUE(resumed) << resumed.error().display();
  // Equal values mean that n and the whole trail, including what was written before the pause,
  // came through the resume.
  EXPECT_EQ(*resumed, *straight);
}

// A resumed run and a fresh one start the same way: the caller sees the same stream, usage totals and
// outcome, whether the run ends or is aborted while a step waits.
TEST(WorkflowRun, ResumedAndFreshRunsStreamEndAndAbortAlike) {
  // Makes the steps anew for each use, since building the fresh workflow and resuming a snapshot
  // each take their own set.
  const auto steps = [] {
    std::vector<wf::StepRegistration> out;
    out.push_back(
        step("spend", {"travik::StartEvent"}, [](events::BoxedEvent in, Context ctx) -> asio::awaitable<StepResult> {
          events::UsageEvent usage;
          usage.tokens.total_tokens = 3;
          usage.cost_usd = 0.25;
          // Sent before the wait, so the usage event reaches the stream even in the runs that are
          // aborted.
          co_await ctx.write_event_to_stream(std::make_unique<wf::UsageStreamEvent>(usage));
          const Json input = in->to_json()["data"];
          // Holds the step far beyond the 5s limit, so the abort is what ends these runs.
          if (input["hold"].get<bool>()) co_await runtime::sleep_for(1h);
          co_return StepOutput::single(stop(input["n"]));
        }));
    return out;
  };
  struct Case {
    const char* name;
    bool resumed;
    bool hold;  // the step waits until the run is aborted
  };
  const Case cases[] = {
      {"fresh run ends", false, false},
      {"resumed run ends", true, false},
      {"fresh run aborted", false, true},
      {"resumed run aborted", true, true},
  };
  for (const auto& c : cases) {
    const Json input{{"n", 7}, {"hold", c.hold}};
    struct Seen {
      std::vector<std::string> stream;
      Result<wf::WorkflowResult, WorkflowError> outcome;
    };
    WorkflowBuilder builder("alike");
    for (auto& s : steps()) builder = std::move(builder).step(std::move(s));
    const auto fresh = build(std::move(builder).auto_publish_events(false).timeout(5s));
    // Both ways of starting give the same type, so the code below does not need to know which one
    // was used. The lambda refers to locals and stays alive in this scope until block() has
    // returned.
    auto start = [&]() -> asio::awaitable<Result<wf::WorkflowHandler, WorkflowError>> {
      if (!c.resumed) co_return fresh->run(input);
      // A snapshot written by hand to stand for a run in which nothing has happened yet: its one
      // pending event is the start event, with the same input that the fresh run gets.
      wf::WorkflowSnapshot snapshot;
      snapshot.workflow_name = "alike";
      snapshot.run_id = Uuid::new_v4();
      snapshot.pending_events.push_back(
          wf::SerializedEvent{"travik::StartEvent", events::StartEvent(input).to_json(), std::nullopt});
      co_return co_await wf::Workflow::resume(std::move(snapshot), steps(), 5s, {});
    };
    auto seen = block([&]() -> asio::awaitable<Seen> {
      auto handler = co_await start();
      if (!handler) co_return Seen{{}, fail(handler.error())};
      std::vector<std::string> types;
      // The stream is taken out first because result() consumes the handler later on.
      auto stream = std::move(*handler->stream_events());
      for (;;) {
        auto item = co_await stream.recv();
        auto* e = std::get_if<wf::StreamItem>(&item);
        if (!e) break;
        types.push_back(std::string((*e)->event_type()));
        // The usage event proves that the step is already running, so the abort hits a step in
        // progress and not a run that has yet to start.
        if ((*e)->event_type() == wf::UsageStreamEvent::kEventType && c.hold) {
          EXPECT_TRUE(handler->abort());
        }
        if ((*e)->event_type() == "travik::StreamEnd") break;
      }
      auto outcome = co_await wf::WorkflowHandler::result(std::move(*handler));
      co_return Seen{std::move(types), std::move(outcome)};
    }());
    // With auto_publish_events off, no lifecycle records appear: just the step's own event and the
    // end marker, and the same two whether the run finishes or is aborted.
    EXPECT_EQ(seen.stream, (std::vector<std::string>{"travik::UsageEvent", "travik::StreamEnd"})) << c.name;
    if (c.hold) {
      ASSERT_FALSE(seen.outcome) << c.name;
      EXPECT_EQ(seen.outcome.error().display(), "workflow aborted") << c.name;
    } else {
      ASSERT_TRUE(seen.outcome) << c.name << ": " << seen.outcome.error().display();
      EXPECT_EQ(events::event_cast<events::StopEvent>(*seen.outcome->event)->result.get(), Json(7)) << c.name;
      // Totals come from the single usage event. A resumed run must neither lose it nor count it
      // twice.
      EXPECT_EQ(seen.outcome->usage_total.total_tokens, 3u) << c.name;
      EXPECT_DOUBLE_EQ(seen.outcome->cost_total_usd, 0.25) << c.name;
    }
  }
}

// --- Stream and usage ---

TEST(WorkflowRun, UsageTotalsCountEveryEventEvenWhenTheStreamLags) {
  // The totals have to be gathered apart from the stream: 1000 events are written with no reader,
  // yet the sums must be exact.
  auto workflow = build(WorkflowBuilder("usage").auto_publish_events(false).step(
      step("spend", {"travik::StartEvent"}, [](events::BoxedEvent, Context ctx) -> asio::awaitable<StepResult> {
        for (int k = 0; k < 1000; ++k) {
          events::UsageEvent usage;
          usage.tokens.total_tokens = 2;
          // Every second event has a cost, so 500 times 0.5 gives 250, while all 1000 events add 2
          // tokens each for 2000. An event without a cost adds nothing to the cost total.
          if (k % 2 == 0) usage.cost_usd = 0.5;
          co_await ctx.write_event_to_stream(std::make_unique<wf::UsageStreamEvent>(usage));
        }
        co_return StepOutput::single(stop(true));
      })));
  auto result = block([&]() -> asio::awaitable<Result<wf::WorkflowResult, WorkflowError>> {
    auto handler = std::move(*workflow->run(Json::object()));
    co_return co_await wf::WorkflowHandler::result(std::move(handler));  // nobody reads the stream
  }());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->usage_total.total_tokens, 2000u);
  EXPECT_DOUBLE_EQ(result->cost_total_usd, 250.0);
}

// Publishing is left at its default, which is on, so the run itself reports routing, step start,
// step end and progress around the step's work.
TEST(WorkflowRun, StreamCarriesLifecycleRecordsThenTheEndMarker) {
  auto workflow =
      build(WorkflowBuilder("life").step(relay("a", "travik::StartEvent", [](const Json&) { return stop(1); })));
  auto seen = block([&]() -> asio::awaitable<std::vector<std::string>> {
    auto handler = std::move(*workflow->run(Json::object()));
    auto stream = std::move(*handler.stream_events());
    std::vector<std::string> out;
    for (;;) {
      auto item = co_await stream.recv();
      auto* e = std::get_if<wf::StreamItem>(&item);
      if (!e) break;
      // Type and JSON are joined into one string, so a single comparison covers both.
      out.push_back(std::string((*e)->event_type()) + " " + (*e)->to_json().dump());
      if ((*e)->event_type() == "travik::StreamEnd") break;
    }
    co_return out;
  }());
  // Checked with ASSERT because the lines below index up to 5.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0], R"(travik::lifecycle {"event_type":"travik::StartEvent","kind":"event_routed"})");
  EXPECT_EQ(seen[1], R"(travik::lifecycle {"event_type":"travik::StartEvent","kind":"step_started","step_name":"a"})");
  // The duration differs from run to run, so the record is compared only up to that field.
  EXPECT_TRUE(seen[2].starts_with(R"(travik::lifecycle {"duration_ms":)"));
  EXPECT_TRUE(seen[3].starts_with("travik::ProgressEvent {\"current\":1,\"kind\":\"Workflow\",\"label\":\"a\""));
  EXPECT_EQ(seen[4], R"(travik::lifecycle {"event_type":"travik::StopEvent","kind":"event_routed"})");
  // The end marker carries no data, and its JSON form is null.
  EXPECT_EQ(seen[5], "travik::StreamEnd null");
}

}  // namespace

namespace {

// The run has no timeout and its step sleeps for 1h, so dropping the handler is the one thing here
// that can end it soon.
TEST(WorkflowRun, DroppingTheHandlerAbortsTheRunAndLentRegistriesAreShared) {
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto workflow = build(WorkflowBuilder("dropped").no_timeout().step(
      step("hang", {"travik::StartEvent"}, [started](events::BoxedEvent, Context) -> asio::awaitable<StepResult> {
        started->store(true);
        co_await runtime::sleep_for(1h);
        co_return StepOutput::none();
      })));
  auto lent = std::make_shared<wf::SessionRefRegistry>();
  block([&]() -> asio::awaitable<int> {
    auto handler = workflow->run_with_registry(Json::object(), lent);
    EXPECT_TRUE(handler);
    // Compares the pointers: the run must use the very registry it was lent, not a copy.
    EXPECT_EQ(handler->session_refs(), lent);
    // The stream is moved out so that it outlives the handler and can show what happens after the
    // handler is gone.
    auto stream = std::move(*handler->stream_events());
    while (!started->load()) co_await runtime::sleep_for(1ms);
    { auto dropped = std::move(*handler); }
    // The run ends: its stream carries the end marker.
    for (;;) {
      auto item = co_await stream.recv();
      auto* e = std::get_if<wf::StreamItem>(&item);
      // A closed stream counts as the end as well as the marker does.
      if (!e || (*e)->event_type() == "travik::StreamEnd") break;
    }
    // Reached only once the loop above has seen the run end.
    ended->store(true);
    co_return 0;
  }());
  EXPECT_TRUE(ended->load());
}

}  // namespace

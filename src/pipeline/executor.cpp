// The executor of one run: the stage loop with progress, control checks, stage results, after-stage
// persistence and the total time limit; and the start, resume and spawn of a run.
#include <nlohmann/json.hpp>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/diag/diagnostics.h"
#include "base/runtime/describe.h"
#include "base/time_text.h"
#include "events/progress_event.h"
#include "pipeline/pipeline.h"
#include "pipeline/pipeline_spans.h"
#include "pipeline/stage_execution.h"

namespace travik::pipeline {

namespace {
using Clock = std::chrono::steady_clock;

// Caps the value where a plain cast would wrap: 4294967296 becomes 4294967295, not 0.
std::uint32_t saturate_u32(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

// Everything one run needs, kept alive by the shared pointer that run_executor holds. The pipeline
// is the run's own copy, made in spawn_run. The completed list grows by one entry per finished
// stage and is moved into the result at the end, so no snapshot may be taken after that.
struct Executor {
  std::shared_ptr<const Pipeline> pipeline;
  Uuid run_id;
  std::uint64_t start_index = 0;
  std::vector<StageResult> completed;
  std::shared_ptr<PipelineState> state;
  PipelineEventSender events;
  std::shared_ptr<RunShared> shared;
  workflow::SharedRegistry registry;

  // The index names the stage a resumed run starts with, not the last one finished. The completed
  // list is copied because the run may go on after a persistence snapshot.
  PipelineSnapshot snapshot(std::uint64_t index) const {
    PipelineSnapshot snap;
    snap.pipeline_name = pipeline->name;
    snap.run_id = run_id;
    snap.timestamp = wide_now();
    snap.current_stage_index = index;
    snap.completed_stages = completed;
    snap.shared_state = shared_state();
    snap.input = state->input;
    return snap;
  }
  SharedState shared_state() const {
    SharedState out;
    // Shared state that is not a JSON object has no keys to copy and gives an empty map.
    if (state->shared_state.get().is_object()) {
      for (const auto& [key, value] : state->shared_state.get().items()) out.emplace(key, value);
    }
    return out;
  }
};

enum class LoopEnd { Completed, Paused, Aborted, Failed };
// The snapshot is set only with Paused and the error only with Failed. run_executor dereferences
// them on the strength of the end value alone, so a new exit from the loop must keep that pairing.
struct LoopOutcome {
  LoopEnd end = LoopEnd::Completed;
  std::optional<PipelineSnapshot> snapshot;
  std::optional<PipelineError> error;
};

// Cancels the running stage's task when the loop leaves it behind (pause, abort, total time limit).
struct StageGuard {
  runtime::TaskHandle handle;
  bool armed = true;
  // Runs on every way out of the stage's scope, including the destruction of the loop's coroutine
  // after the total time limit, so the early returns need no cancel call of their own.
  ~StageGuard() {
    if (armed) handle.cancel();
  }
};

// Reports a stage as it begins, and the percentage counts that stage already: index 1 of 4 stages
// gives 2 / 4, so 50, and the last stage reports 100 before it has run.
void publish_progress(const Executor& ex, std::uint64_t index) {
  const auto current = saturate_u32(index + 1);
  const auto total = saturate_u32(ex.pipeline->stages.size());
  float percent = 0.0f;
  if (total != 0) {
    percent = std::min(static_cast<float>(static_cast<double>(current) / static_cast<double>(total) * 100.0), 100.0f);
  }
  const auto& name = stage_name(ex.pipeline->stages[index]);
  auto event = std::make_shared<const events::ProgressEvent>(events::ProgressKind::Pipeline, current, total, percent,
                                                             name, ex.run_id);
  ex.events.send(PipelineEvent{name, std::nullopt, Uuid(), std::move(event)});
}

// Hands the snapshot to the configured callbacks after a stage. A failure is only logged and the
// run continues. The JSON callback is skipped when the first callback failed, so at most one
// failure is reported per stage.
asio::awaitable<void> persist_after_stage(const Executor& ex, std::uint64_t next_index, const diag::Span& span) {
  const auto& pipeline = *ex.pipeline;
  if (!pipeline.on_persist && !pipeline.on_persist_json) co_return;
  // After the last stage next_index equals the stage count; Pipeline::resume accepts that value,
  // and such a run completes without running a stage.
  auto snapshot = ex.snapshot(next_index);
  std::optional<PipelineError> failure;
  if (pipeline.on_persist) {
    auto done = co_await (*pipeline.on_persist)(snapshot);
    if (!done) failure = std::move(done.error());
  }
  if (!failure && pipeline.on_persist_json) {
    auto text = snapshot.to_json();
    if (!text) {
      failure = std::move(text.error());
    } else {
      auto done = co_await (*pipeline.on_persist_json)(std::move(*text));
      if (!done) failure = std::move(done.error());
    }
  }
  if (failure) {
    // Entered only here, after the last co_await, so the span is not left entered while the
    // coroutine is suspended.
    diag::Entered in(span);
    TRAVIK_WARN(kDiagTarget, "persist callback failed (continuing)", diag::field("pipeline", pipeline.name),
                diag::field("error", failure->display()));
  }
}

// Runs the stages one after another from start_index. Each runs as its own task, so the loop can
// react to control messages while the stage works. It returns as soon as the run is paused,
// aborted or failed, and otherwise after the last stage.
asio::awaitable<LoopOutcome> stage_loop(Executor& ex, const diag::Span& run) {
  const auto& pipeline = *ex.pipeline;
  auto& inbox = ex.shared->inbox;
  for (std::uint64_t index = ex.start_index; index < pipeline.stages.size(); ++index) {
    const auto& stage = pipeline.stages[index];
    const auto& name = stage_name(stage);
    // The release store pairs with the acquire load in PipelineHandler::progress. The value is
    // one-based: the stage at index 0 stores 1.
    ex.shared->progress.store(index + 1, std::memory_order_release);
    publish_progress(ex, index);
    // Picks up a request that arrived between stages, before any work of this stage starts. A
    // Resume matches neither test and the stage goes ahead.
    if (auto control = inbox.try_take_control()) {
      if (*control == PipelineControl::Pause) co_return LoopOutcome{LoopEnd::Paused, ex.snapshot(index), {}};
      if (*control == PipelineControl::Abort) co_return LoopOutcome{LoopEnd::Aborted, {}, {}};
    }
    auto span = open_stage_span(run, name, index);
    {
      diag::Entered in(span);
      TRAVIK_INFO(kDiagTarget, "executing pipeline stage", diag::field("pipeline", pipeline.name),
                  diag::field("stage", name), diag::field("index", index));
    }

    const auto started = Clock::now();
    // Shared between this coroutine and the completion callback, since the callback of a cancelled
    // stage may still run after the loop has returned and its locals are gone.
    auto slot = std::make_shared<std::optional<Result<StageOutcome, PipelineError>>>();
    StageContext context{ex.state,         ex.events, pipeline.timeout_per_stage, ex.registry, pipeline.retry_config,
                         span.record_ptr()};
    StageGuard guard{
        runtime::spawn(execute_stage(stage, std::move(context)), [slot, shared = ex.shared, name](auto outcome) {
          // The slot must be filled before stage_finished is signalled, because the loop reads it
          // as soon as it sees that signal.
          if (outcome) *slot = std::move(*outcome);
          else *slot = fail(PipelineError::stage_failed(name, runtime::describe(outcome.error())));
          shared->inbox.stage_finished();
        })};
    // Control messages are read before the stage's end on every wake-up. A Resume while the stage runs
    // is ignored: the stage keeps running and its result is kept.
    for (;;) {
      co_await inbox.wait();
      if (auto control = inbox.try_take_control()) {
        // The running stage is given up: the guard cancels it on return, and the snapshot carries
        // its index. A pause during the third stage gives index 2 with two completed stages, and a
        // resumed run starts that third stage from its beginning.
        if (*control == PipelineControl::Pause) co_return LoopOutcome{LoopEnd::Paused, ex.snapshot(index), {}};
        if (*control == PipelineControl::Abort) co_return LoopOutcome{LoopEnd::Aborted, {}, {}};
        continue;
      }
      if (inbox.take_stage_finished()) break;
    }
    // The task has ended, so nothing is left for the guard to cancel.
    guard.armed = false;

    const auto elapsed = Clock::now() - started;
    const auto duration_ms = elapsed.count() < 0 ? 0 : workflow::whole_millis(elapsed);
    span.record({diag::field("duration_ms", duration_ms)});
    // The optional is known to hold a value here, because the callback fills it before it signals
    // the end.
    auto outcome = std::move(**slot);
    // A failed stage is neither added to the completed list nor passed to the persist callbacks;
    // the last persisted snapshot still points at it as the next stage.
    if (!outcome) co_return LoopOutcome{LoopEnd::Failed, {}, std::move(outcome.error())};
    StageResult result;
    result.name = name;
    result.duration_ms = duration_ms;
    span.record({diag::field("skipped", outcome->skipped)});
    if (outcome->skipped) {
      // A skipped stage still gets an entry, because resume compares completed entries with the
      // pipeline's stages by position.
      result.skipped = true;
    } else {
      auto& state = *ex.state;
      state.usage_total = state.usage_total.add(outcome->usage);
      state.cost_total_usd += outcome->cost_usd;
      // Must come before the move below, which empties outcome->output.
      state.record_output(name, outcome->output);
      result.output = std::move(outcome->output);
      // Zero usage and zero cost stay unset in the stage result; the run's totals are the same
      // either way.
      if (outcome->usage != events::TokenUsage{}) result.usage = outcome->usage;
      if (outcome->cost_usd != 0.0) result.cost_usd = outcome->cost_usd;
    }
    // Appended before persisting, so the snapshot for index + 1 already contains this stage.
    ex.completed.push_back(std::move(result));
    co_await persist_after_stage(ex, index + 1, span);
  }
  co_return LoopOutcome{};
}

// Drives the loop to its end and delivers exactly one outcome through result_tx. snapshot_tx is
// used only for a pause; otherwise it is dropped unsent, and a waiting pause() reports
// ChannelClosed.
asio::awaitable<void> run_executor(std::shared_ptr<Executor> ex,
                                   runtime::OneShotSender<Result<PipelineResult, PipelineError>> result_tx,
                                   runtime::OneShotSender<PipelineSnapshot> snapshot_tx) {
  const auto& pipeline = *ex->pipeline;
  // Closed before the outcome is delivered, so whoever awaits the result finds the whole run exported.
  std::optional<diag::Span> run(open_run_span(pipeline));
  if (pipeline.retry_config) {
    diag::Entered in(*run);
    TRAVIK_TRACE(kDiagTarget, "pipeline-level retry_config applied to every stage's workflow runs",
                 diag::field("pipeline", pipeline.name), diag::field("max_retries", pipeline.retry_config->max_retries),
                 diag::field("initial_delay_ms", pipeline.retry_config->initial_delay_ms),
                 diag::field("max_delay_ms", pipeline.retry_config->max_delay_ms));
  }
  LoopOutcome outcome;
  if (pipeline.total_timeout) {
    using namespace asio::experimental::awaitable_operators;
    // Whichever finishes first wins and the other is cancelled. Index 1 means the deadline; the
    // loop's guard then cancels the stage in progress. The limit counts from this call, so a
    // resumed run gets the full time again.
    auto raced = co_await (stage_loop(*ex, *run) || sleep_until_deadline(*pipeline.total_timeout));
    if (raced.index() == 1) {
      ex->shared->inbox.close();
      run.reset();
      result_tx.send(fail(PipelineError::timeout(workflow::whole_millis(*pipeline.total_timeout))));
      co_return;
    }
    outcome = std::move(std::get<0>(raced));
  } else {
    outcome = co_await stage_loop(*ex, *run);
  }
  // Closed before the outcome is sent, so whoever has received the result can no longer place a
  // control message that nobody would read.
  ex->shared->inbox.close();
  run.reset();
  switch (outcome.end) {
    case LoopEnd::Completed: {
      PipelineResult result;
      result.pipeline_name = pipeline.name;
      result.run_id = ex->run_id;
      result.final_output = ex->state->last_output();
      result.stage_results = std::move(ex->completed);
      result.usage_total = ex->state->usage_total;
      result.cost_total_usd = ex->state->cost_total_usd;
      result.shared_state = ex->shared_state();
      result.session_refs = ex->registry;
      result_tx.send(std::move(result));
      break;
    }
    case LoopEnd::Paused:
      // Sent before the Paused outcome, so the snapshot is already available when a caller sees
      // that error.
      snapshot_tx.send(std::move(*outcome.snapshot));
      result_tx.send(fail(PipelineError::paused()));
      break;
    case LoopEnd::Aborted: result_tx.send(fail(PipelineError::aborted())); break;
    case LoopEnd::Failed: result_tx.send(fail(std::move(*outcome.error))); break;
  }
}
}  // namespace

PipelineHandler Pipeline::start(Json input) const {
  return spawn_run(std::move(input), Uuid::new_v4(), 0, {}, {}, std::make_shared<workflow::SessionRefRegistry>());
}

// Checks that the snapshot fits this pipeline before anything is spawned, so a mismatch returns an
// error and starts no run. The resumed run keeps its run id but begins with an empty session
// reference registry.
Result<PipelineHandler, PipelineError> Pipeline::resume(PipelineSnapshot snapshot) const {
  // Equality is allowed: with 3 stages, index 3 means that all of them are done.
  if (snapshot.current_stage_index > stages.size()) {
    return fail(PipelineError::validation(fmt::format("snapshot stage index {} exceeds pipeline stage count {}",
                                                      snapshot.current_stage_index, stages.size())));
  }
  if (snapshot.pipeline_name != name) {
    return fail(PipelineError::validation(
        fmt::format("snapshot pipeline name '{}' does not match this pipeline '{}'", snapshot.pipeline_name, name)));
  }
  for (std::size_t idx = 0; idx < snapshot.completed_stages.size(); ++idx) {
    const auto& done = snapshot.completed_stages[idx].name;
    if (idx >= stages.size()) {
      return fail(PipelineError::validation(
          fmt::format("completed stage {} name '{}' has no matching pipeline stage", idx, done)));
    }
    // Compared by position, so renaming, reordering or inserting stages ahead of the completed
    // ones makes older snapshots unusable.
    if (done != stage_name(stages[idx])) {
      return fail(PipelineError::validation(fmt::format(
          "completed stage {} name '{}' does not match pipeline stage '{}'", idx, done, stage_name(stages[idx]))));
    }
  }
  return spawn_run(std::move(snapshot.input.get()), snapshot.run_id, snapshot.current_stage_index,
                   std::move(snapshot.completed_stages), std::move(snapshot.shared_state),
                   std::make_shared<workflow::SessionRefRegistry>());
}

// Common path of start and resume: creates the channels, rebuilds the run's state from the
// completed stages, starts the executor as a task of its own and returns the handler without
// waiting for it.
PipelineHandler Pipeline::spawn_run(Json input, Uuid run_id, std::uint64_t start_index,
                                    std::vector<StageResult> completed, SharedState shared_state,
                                    workflow::SharedRegistry registry) const {
  auto [result_tx, result_rx] = runtime::make_oneshot<Result<PipelineResult, PipelineError>>();
  auto [snapshot_tx, snapshot_rx] = runtime::make_oneshot<PipelineSnapshot>();
  auto event_state = std::make_shared<EventState>(kEventCapacity);
  PipelineEventSender sender(event_state);
  PipelineEventReceiver initial(event_state);  // subscribed before the executor can publish
  auto shared = std::make_shared<RunShared>();
  // Until the first stage begins, a run resumed at index 2 reports 2, the stages before it; that
  // stage then stores 3.
  shared->progress.store(start_index);
  shared->total_stages = saturate_u32(stages.size());

  auto state = std::make_shared<PipelineState>();
  state->input = std::move(input);
  state->shared_state = Json::object();
  for (const auto& [key, value] : shared_state) state->shared_state.get()[key] = value;
  // A resumed run sees what a fresh run would: skipped stages record no output, and the totals include
  // the stages completed before the pause.
  for (const auto& done : completed) {
    if (done.skipped) continue;
    state->record_output(done.name, done.output.get());
    if (done.usage) state->usage_total = state->usage_total.add(*done.usage);
    // A restored cost that is NaN or infinite is left out, since adding it would spoil the total
    // for the rest of the run.
    if (done.cost_usd && std::isfinite(*done.cost_usd)) state->cost_total_usd += *done.cost_usd;
  }

  auto executor =
      std::make_shared<Executor>(Executor{std::make_shared<const Pipeline>(*this), run_id, start_index,
                                          std::move(completed), std::move(state), sender, shared, registry});
  // The completion callback is empty because the outcome travels through the one-shot channels. If
  // the executor ends without sending, the dropped senders let the handler report ChannelClosed.
  runtime::spawn(run_executor(std::move(executor), std::move(result_tx), std::move(snapshot_tx)), [](auto) {});
  return PipelineHandler(PipelineHandler::Parts{std::move(result_rx), std::move(snapshot_rx), std::move(event_state),
                                                std::move(initial), std::move(shared), std::move(registry)});
}

}  // namespace travik::pipeline

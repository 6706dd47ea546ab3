// Opening the engine's spans from call sites that keep their interest, and the thread's child-run parent.
#include "workflow/run_spans.h"

#include <type_traits>
#include <variant>

namespace travik::workflow {
namespace {

using diag::Level;

// Opens the spans of runs, steps and received events, and remembers per thread which span a child
// run should hang under. Each opening asks its call site first and returns a disabled span when
// nobody listens, before any field text is built. A run's record then becomes the parent of its
// step and event spans. ChildRunParent sets the thread's parent around the start of a child run,
// and RunSpan::open reads it.
constinit diag::Callsite kRunSite(Level::info, kEngineTarget, "workflow.run");
constinit diag::Callsite kEventSite(Level::debug, kEngineTarget, "workflow.event");
constinit diag::Callsite kStepSite(Level::info, kEngineTarget, "workflow.step");
constinit diag::Callsite kSubWorkflowSite(Level::info, kEngineTarget, "workflow.subworkflow");
constinit diag::Callsite kParallelSite(Level::info, kEngineTarget, "workflow.parallel_subworkflows");
constinit diag::Callsite kReceivedRecord(Level::debug, kEngineTarget);

// Points at the caller's shared_ptr rather than holding a copy, so that pointer must outlive the
// ChildRunParent scope. Null means no scope is active; a scope around an empty parent is
// different, as RunSpan::open then takes the empty parent and does not fall back to the current
// span.
thread_local const std::shared_ptr<diag::SpanRecord>* t_child_run_parent = nullptr;

std::string_view join_strategy_text(JoinStrategy strategy) {
  switch (strategy) {
    case JoinStrategy::WaitAll: return "WaitAll";
    case JoinStrategy::FirstCompletes: return "FirstCompletes";
  }
  return "WaitAll";
}

// A null run gives a null parent, so a step can be opened without a run span.
std::shared_ptr<diag::SpanRecord> parent_of(const RunSpan* run) { return run ? run->record() : nullptr; }

}  // namespace

RunSpan RunSpan::open(std::string_view workflow_name, const Uuid& run_id) {
  RunSpan out;
  if (!kRunSite.span_wanted()) return out;
  // A child run hangs under its sub-workflow step; any other run under the span entered where it starts
  // (a pipeline stage), else it is a root.
  auto parent = t_child_run_parent != nullptr ? *t_child_run_parent : diag::current_span();
  out.span_ = diag::Span::detached(
      kRunSite, std::move(parent),
      {diag::display("workflow_name", workflow_name), diag::display("run_id", run_id.to_string())});
  return out;
}

StepSpan StepSpan::open(const WorkflowStep& entry, std::string_view event_type, const RunSpan* run) {
  StepSpan out;
  // The entry's alternative picks the call site, so each kind of step is filtered on its own. The
  // last branch takes whatever is neither a plain step nor a sub-workflow, and needs its
  // join_strategy and branches.
  std::visit(
      [&](const auto& step) {
        using T = std::decay_t<decltype(step)>;
        if constexpr (std::is_same_v<T, StepRegistration>) {
          if (!kStepSite.span_wanted()) return;
          out.span_ =
              diag::Span::detached(kStepSite, parent_of(run),
                                   {diag::display("step_name", step.name), diag::display("event_type", event_type)});
        } else if constexpr (std::is_same_v<T, SubWorkflowStep>) {
          if (!kSubWorkflowSite.span_wanted()) return;
          out.span_ =
              diag::Span::detached(kSubWorkflowSite, parent_of(run),
                                   {diag::display("step_name", step.name), diag::display("event_type", event_type)});
        } else {
          if (!kParallelSite.span_wanted()) return;
          out.span_ =
              diag::Span::detached(kParallelSite, parent_of(run),
                                   {diag::display("step_name", step.name), diag::display("event_type", event_type),
                                    diag::display("join_strategy", join_strategy_text(step.join_strategy)),
                                    diag::field("branch_count", static_cast<std::uint64_t>(step.branches.size()))});
        }
      },
      entry);
  return out;
}

void StepSpan::finish(bool succeeded, std::uint64_t duration_ms) noexcept {
  // A span that was never opened has nowhere to keep the fields, so they are not built.
  if (!span_.is_enabled()) return;
  try {
    span_.record(
        {diag::field("duration_ms", duration_ms), diag::field("otel.status_code", succeeded ? "OK" : "ERROR")});
  } catch (...) {
    // Finishing runs in noexcept paths: values that cannot be recorded are left off the span, the step goes on.
  }
}

void trace_received_event(const RunSpan& run, std::string_view event_type,
                          const std::optional<std::string>& source_step) {
  const auto& run_record = run.record();
  // A span directive on the run's span can widen the filter for events inside it.
  const bool widened = run_record && run_record->scope_level >= static_cast<std::uint8_t>(Level::debug);
  // Leaves only if all three are uninterested: the event span, a run span widened to debug or
  // beyond, and the debug record. An info-level run span with both sites off stops here.
  if (!kEventSite.span_wanted() && !widened && !diag::enabled(kReceivedRecord)) return;
  const std::string_view source = source_step ? std::string_view(*source_step) : std::string_view();
  auto span = diag::Span::detached(kEventSite, run_record,
                                   {diag::display("event_type", event_type), diag::field("source_step", source)});
  // Without an event span of its own, the record below is emitted inside the run's span instead,
  // so it keeps its place under the run.
  diag::Entered entered(span.is_enabled() ? span.record_ptr() : run_record);
  if (diag::enabled(kReceivedRecord)) {
    diag::emit(Level::debug, kEngineTarget, "event loop received event",
               {diag::display("event_type", event_type), diag::field("source_step", source)});
  }
}

// Scopes nest: the former parent is kept and put back by the destructor, so they must end in
// reverse order on the thread that made them.
ChildRunParent::ChildRunParent(const std::shared_ptr<diag::SpanRecord>& parent) noexcept
    : previous_(t_child_run_parent) {
  t_child_run_parent = &parent;
}

ChildRunParent::~ChildRunParent() { t_child_run_parent = previous_; }

}  // namespace travik::workflow

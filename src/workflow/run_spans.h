#pragma once
// The engine's diagnostic spans, under the target "travik_core::event_loop": "workflow.run" per run,
// "workflow.event" per event taken from the queue, and one span per step task ("workflow.step",
// "workflow.subworkflow", "workflow.parallel_subworkflows") hung under its run's span. Every opening first
// asks its call site's kept interest, so a span nobody listens to costs one atomic load and no field is
// built. The spans are not entered across suspensions: the engine enters them where it emits records and
// starts child runs.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/diag/diagnostics.h"
#include "base/uuid.h"
#include "workflow/step.h"

namespace travik::workflow {

inline constexpr std::string_view kEngineTarget = "travik_core::event_loop";

// The span of one run. Runs started while a `ChildRunParent` lives on the starting thread hang under that
// span, others under the span current on that thread (a pipeline stage entered around the start), else
// they are roots.
class RunSpan {
 public:
  RunSpan() = default;
  static RunSpan open(std::string_view workflow_name, const Uuid& run_id);

  const std::shared_ptr<diag::SpanRecord>& record() const noexcept { return span_.record_ptr(); }
  void close() noexcept { span_ = diag::Span(); }

 private:
  diag::Span span_;
};

// The span of one step task; it closes when the task ends.
class StepSpan {
 public:
  StepSpan() = default;
  // "workflow.step", "workflow.subworkflow" or "workflow.parallel_subworkflows" by the entry's kind.
  static StepSpan open(const WorkflowStep& entry, std::string_view event_type, const RunSpan* run);

  // Records `duration_ms` and `otel.status_code` ("OK" or "ERROR") when the step's outcome is known.
  void finish(bool succeeded, std::uint64_t duration_ms) noexcept;
  const std::shared_ptr<diag::SpanRecord>& record() const noexcept { return span_.record_ptr(); }

 private:
  diag::Span span_;
};

// The "workflow.event" span with the debug record "event loop received event" inside it.
void trace_received_event(const RunSpan& run, std::string_view event_type,
                          const std::optional<std::string>& source_step);

// While it lives, a run started on this thread opens its span under `parent` (a sub-workflow step's span).
// Scoped to one synchronous call: no suspension while it lives.
class ChildRunParent {
 public:
  explicit ChildRunParent(const std::shared_ptr<diag::SpanRecord>& parent) noexcept;
  ~ChildRunParent();
  ChildRunParent(const ChildRunParent&) = delete;
  ChildRunParent& operator=(const ChildRunParent&) = delete;

 private:
  const std::shared_ptr<diag::SpanRecord>* previous_;
};

}  // namespace travik::workflow

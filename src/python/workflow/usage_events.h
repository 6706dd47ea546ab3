#pragma once
// The Python usage and progress record classes, for the parts of the binding layer that hand them out or
// take them back: a run's stream turns a Python UsageEvent into the engine's usage stream event, so a usage
// record that a step writes counts in the run's usage totals.

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>

#include "events/event.h"
#include "events/progress_event.h"
#include "events/usage_event.h"
#include "python/bridge/py_of.h"

namespace travik::python::workflow {

namespace nb = nanobind;

struct PyModality {
  events::Modality record;
};
struct PyUsageEvent {
  events::UsageEvent record;
};
struct PyProgressKind {
  events::ProgressKind value;
};
struct PyProgressEvent {
  events::ProgressEvent record;
};
// Pipeline progress at one moment, as PipelineHandler.progress reports it.
struct ProgressSnapshotRecord {
  std::uint32_t current_stage_index = 0;
  std::uint32_t total_stages = 0;
  float percent = 0.0F;
  std::optional<std::string> current_stage_name;
};
struct PyProgressSnapshot {
  ProgressSnapshotRecord record;
};

// The record of a Python UsageEvent (or nothing for any other object); lock held.
[[nodiscard]] std::optional<events::UsageEvent> usage_event_from_py(nb::handle object);
// The engine's stream event for a Python UsageEvent (null for any other object): what the run's usage
// totals add up. Lock held.
[[nodiscard]] events::BoxedEvent usage_stream_event_from_py(nb::handle object);
// New Python objects over copies of the records; lock held.
[[nodiscard]] nb::object usage_event_object(const events::UsageEvent& record);
[[nodiscard]] nb::object progress_event_object(const events::ProgressEvent& record);
[[nodiscard]] nb::object progress_snapshot_object(const ProgressSnapshotRecord& record);
// The shared member object of `kind`.
[[nodiscard]] nb::object progress_kind_object(events::ProgressKind kind);

}  // namespace travik::python::workflow

namespace travik::python::bridge {
template <>
struct PyOf<events::Modality> {
  using type = workflow::PyModality;
};
}  // namespace travik::python::bridge

#pragma once
// ProgressEvent: how far a pipeline, workflow, sub-workflow or stage has come. A workflow event that
// travels on a run's event stream.
//
// JSON form, members in key order: "current", "kind" (the variant name), "label", "percent" (only
// when present; the f32 widened, non-finite as null), "run_id" (36-character lower-case hyphenated
// UUID), "total" (only when present).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record_fwd.h"
#include "base/uuid.h"
#include "events/event.h"

namespace travik::json {
template <class E>
struct EnumNames;
}  // namespace travik::json

namespace travik::events {

// The scope a progress report is about; written in JSON as its name.
enum class ProgressKind { Pipeline, Workflow, SubWorkflow, Stage };

std::string_view progress_kind_name(ProgressKind kind);

class ProgressEvent final : public EventBase<ProgressEvent> {
 public:
  static constexpr std::string_view kEventType = "travik::ProgressEvent";

  ProgressEvent() = default;
  ProgressEvent(ProgressKind kind, std::uint32_t current, std::optional<std::uint32_t> total,
                std::optional<float> percent, std::string label, Uuid run_id)
      : kind(kind), current(current), total(total), percent(percent), label(std::move(label)), run_id(run_id) {}

  ProgressKind kind = ProgressKind::Pipeline;
  std::uint32_t current = 0;           // units done so far
  std::optional<std::uint32_t> total;  // units expected, when known
  std::optional<float> percent;        // when the emitter gives one
  std::string label;
  Uuid run_id;

  std::string debug_string() const override;
  std::string_view event_type() const override { return kEventType; }
  Json to_json() const override;

  static const json::RecordSpec& json_spec();
  friend bool operator==(const ProgressEvent& a, const ProgressEvent& b) {
    return a.kind == b.kind && a.current == b.current && a.total == b.total && a.percent == b.percent &&
           a.label == b.label && a.run_id == b.run_id;
  }
};

}  // namespace travik::events

template <>
struct travik::json::EnumNames<travik::events::ProgressKind> {
  static constexpr std::string_view names[] = {"Pipeline", "Workflow", "SubWorkflow", "Stage"};
};

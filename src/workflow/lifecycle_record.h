#pragma once
// The engine's lifecycle record on a run's stream ("travik::lifecycle"): held as its fields and written as
// JSON only when read, since most records pass through the stream unread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "events/event.h"

namespace travik::workflow {

class LifecycleRecord final : public events::EventBase<LifecycleRecord> {
 public:
  static constexpr std::string_view kEventType = "travik::lifecycle";

  std::string_view kind;  // a literal: "event_routed", "step_started", ...
  std::optional<std::string> step_name;
  std::optional<std::string> routed_type;  // the record's "event_type" member
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> error;

  std::string_view event_type() const override { return kEventType; }
  // {"kind", "step_name", "event_type", "duration_ms", "error"}, each member only when set.
  Json to_json() const override;
  // The text of a dynamic event of this type holding to_json().
  std::string debug_string() const override;
};

}  // namespace travik::workflow

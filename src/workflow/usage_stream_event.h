#pragma once
// A usage record on a run's event stream: the workflow-event form of events::UsageEvent. The run's stream
// adds every one it carries to the run's usage totals.

#include <string>
#include <string_view>

#include "events/event.h"
#include "events/usage_event.h"

namespace travik::workflow {

class UsageStreamEvent final : public events::EventBase<UsageStreamEvent> {
 public:
  static constexpr std::string_view kEventType = "travik::UsageEvent";
  explicit UsageStreamEvent(events::UsageEvent usage) : usage(std::move(usage)) {}
  events::UsageEvent usage;
  std::string debug_string() const override;
  std::string_view event_type() const override { return kEventType; }
  Json to_json() const override;
};

}  // namespace travik::workflow

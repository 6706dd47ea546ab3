#pragma once
// EventEnvelope: one entry of a run's event queue. It carries the event and the name of the step (or
// other origin) that produced it; the identifier and time stamp are drawn when the envelope is made,
// and the event loop reads only `event` and `source_step`. Move-only: it owns its event.

#include <optional>
#include <string>

#include "base/time_text.h"
#include "base/uuid.h"
#include "events/event.h"

namespace travik::events {

struct EventEnvelope {
  // Stamps a fresh random (version 4) id and the current UTC time.
  explicit EventEnvelope(BoxedEvent event, std::optional<std::string> source_step = std::nullopt);

  BoxedEvent event;
  std::optional<std::string> source_step;  // absent for a run's start event and for Context::send_event
  Uuid id;
  SystemTime created_at;
};

}  // namespace travik::events

// Making an event envelope: the id and time stamp are drawn here.

#include "events/event_envelope.h"

#include <chrono>
#include <utility>

namespace travik::events {

EventEnvelope::EventEnvelope(BoxedEvent event, std::optional<std::string> source_step)
    : event(std::move(event)),
      source_step(std::move(source_step)),
      id(Uuid::new_v4()),
      created_at(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())) {}

}  // namespace travik::events

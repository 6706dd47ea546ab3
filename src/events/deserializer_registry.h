#pragma once
// The process-wide event deserializer registry: event-type name -> reader that rebuilds a typed event
// from its JSON form. Resuming a run asks it for each pending event; an event without a reader
// travels on as a DynamicEvent. The registry starts empty and only grows; it is safe to use from any
// thread.
//
// The built-in readers are not there from the start: the workflow event loop puts StopEvent's in
// place (ensure_stop_event_reader) before it checks an event for being a stop event, and
// InputRequestEvent's (ensure_input_request_event_reader) before it checks a non-stop event for being
// an input request. Until some run has handled an event, try_deserialize("travik::StopEvent", ...)
// gives nothing.

#include <functional>
#include <string_view>

#include "base/json/fwd.h"
#include "events/event.h"

namespace travik::events {

// Returns the event, or null when the value does not describe one. Must not throw.
using EventReader = std::function<BoxedEvent(const Json& value)>;

// Stores `reader` under `event_type`, replacing any reader registered under that name.
void register_deserializer(std::string_view event_type, EventReader reader);

// The reader's event for `data` when a reader is registered under `event_type`; otherwise null. The
// reader runs without any registry lock held, so it may itself register or look up readers.
BoxedEvent try_deserialize(std::string_view event_type, const Json& data);

// The built-in readers in registry form (null on any failure; the reader's message is dropped).
BoxedEvent read_stop_event(const Json& value);
BoxedEvent read_input_request_event(const Json& value);

// Register the built-in readers under their event-type names, once per process; later calls do
// nothing. Called by the workflow event loop for every event it handles.
void ensure_stop_event_reader();
void ensure_input_request_event_reader();

}  // namespace travik::events

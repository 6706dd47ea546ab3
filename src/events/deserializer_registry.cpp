// The process-wide event deserializer registry and the lazy registration of the built-in readers.

#include "events/deserializer_registry.h"

#include <memory>
#include <mutex>
#include <utility>

#include "events/builtin_events.h"
#include "events/sharded_map_internal.h"

namespace travik::events {

namespace {

using SharedReader = std::shared_ptr<const EventReader>;

detail::ShardedMap<SharedReader>& registry() {
  static auto* map = new detail::ShardedMap<SharedReader>();  // never destroyed, like the intern table
  return *map;
}

}  // namespace

void register_deserializer(std::string_view event_type, EventReader reader) {
  registry().insert_or_assign(event_type, std::make_shared<const EventReader>(std::move(reader)));
}

BoxedEvent try_deserialize(std::string_view event_type, const Json& data) {
  // The reader is copied out and called after the shard's lock is released: a reader that registers
  // another reader (a Python callback may) would otherwise wait on a lock its own thread holds.
  auto reader = registry().find(event_type);
  if (!reader || !*reader || !**reader) return nullptr;
  return (**reader)(data);
}

BoxedEvent read_stop_event(const Json& value) {
  auto event = StopEvent::from_json(value);
  if (!event) return nullptr;
  return std::make_unique<StopEvent>(std::move(*event));
}

BoxedEvent read_input_request_event(const Json& value) {
  auto event = InputRequestEvent::from_json(value);
  if (!event) return nullptr;
  return std::make_unique<InputRequestEvent>(std::move(*event));
}

void ensure_stop_event_reader() {
  static std::once_flag once;
  std::call_once(once, [] { register_deserializer(StopEvent::kEventType, read_stop_event); });
}

void ensure_input_request_event_reader() {
  static std::once_flag once;
  std::call_once(once, [] { register_deserializer(InputRequestEvent::kEventType, read_input_request_event); });
}

}  // namespace travik::events

// The context's operations: one short lock per map access or send.
#include "workflow/context.h"

#include <nlohmann/json.hpp>

namespace travik::workflow {

Context Context::create(std::shared_ptr<LoopInbox> event_tx, StreamSender stream_tx) {
  return Context(std::make_shared<ContextInner>(std::move(event_tx), std::move(stream_tx),
                                                std::make_shared<SessionRefRegistry>(), true));
}

Context Context::with_registry(std::shared_ptr<LoopInbox> event_tx, StreamSender stream_tx, SharedRegistry registry) {
  return Context(std::make_shared<ContextInner>(std::move(event_tx), std::move(stream_tx), std::move(registry), false));
}

asio::awaitable<void> Context::set(std::string key, Json value) {
  co_await set_state_value(std::move(key), StateValue::of_json(std::move(value)));
}

asio::awaitable<void> Context::set_bytes(std::string key, std::vector<std::uint8_t> bytes) {
  co_await set_state_value(std::move(key), StateValue::of_bytes(std::move(bytes)));
}

// Writes the state map alone. A live object under the same key stays, though lookup_erased will
// find the state value first; store_value is the one that clears it.
asio::awaitable<void> Context::set_state_value(std::string key, StateValue value) {
  auto guard = co_await inner_->lock.write();
  inner_->state.insert_or_assign(std::move(key), std::move(value));
}

// The result is a copy made under the read lock, so later writes don't change it. The coroutine
// may suspend while it waits for the lock, so the text behind key must live until the call has
// finished.
asio::awaitable<std::optional<StateValue>> Context::get_value(std::string_view key) {
  auto guard = co_await inner_->lock.read();
  auto found = inner_->state.find(std::string(key));
  if (found == inner_->state.end()) co_return std::nullopt;
  co_return found->second;
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> Context::get_bytes(std::string_view key) {
  auto guard = co_await inner_->lock.read();
  auto found = inner_->state.find(std::string(key));
  // A missing key and a value of another kind look the same to the caller.
  if (found == inner_->state.end() || found->second.kind != StateValue::Kind::Bytes) co_return std::nullopt;
  co_return found->second.bytes;
}

// Writes the object map alone: a state value under the same key stays and hides this object from
// lookup_erased.
asio::awaitable<void> Context::set_object_erased(std::string key, std::shared_ptr<void> object, std::type_index type) {
  auto guard = co_await inner_->lock.write();
  inner_->objects.insert_or_assign(std::move(key), ContextInner::Object{std::move(object), type});
}

// The stored type must equal the requested one exactly, which is what makes the
// static_pointer_cast in get_object valid. An object stored as a derived class and asked for as
// its base gives null.
asio::awaitable<std::shared_ptr<void>> Context::get_object_erased(std::string_view key, std::type_index type) {
  auto guard = co_await inner_->lock.read();
  auto found = inner_->objects.find(std::string(key));
  if (found == inner_->objects.end() || found->second.type != type) co_return nullptr;
  co_return found->second.value;
}

std::string state_record_key(std::string_view key) { return std::string(key) + ".__travik_meta__"; }

asio::awaitable<void> Context::store_value(std::string key, StateValue value) {
  // Locals die in reverse order, so declaring this before guard means the lock is freed first. The
  // object's destructor can run code of its own, which might be slow or need this same lock.
  std::shared_ptr<void> released;  // dropped after the lock, never under it
  auto guard = co_await inner_->lock.write();
  if (auto found = inner_->objects.find(key); found != inner_->objects.end()) {
    released = std::move(found->second.value);
    inner_->objects.erase(found);
  }
  // Must come before the next line, which moves key away. For key "user" it drops
  // "user.__travik_meta__".
  inner_->state.erase(state_record_key(key));
  inner_->state.insert_or_assign(std::move(key), std::move(value));
}

asio::awaitable<void> Context::store_object_erased(std::string key, std::shared_ptr<void> object,
                                                   std::type_index type) {
  std::shared_ptr<void> released;
  auto guard = co_await inner_->lock.write();
  inner_->state.erase(key);
  inner_->state.erase(state_record_key(key));
  if (auto found = inner_->objects.find(key); found != inner_->objects.end()) {
    // The old pointer is moved out first, so the assignment below destroys no object while the
    // lock is held.
    released = std::move(found->second.value);
    found->second = ContextInner::Object{std::move(object), type};
  } else {
    inner_->objects.emplace(std::move(key), ContextInner::Object{std::move(object), type});
  }
}

// Both maps are read under one lock, so a concurrent store_value or store_object is seen entirely
// or not at all. The state value wins; an object of another type gives the same empty pair as a
// missing key, and has_object can tell these two apart.
asio::awaitable<std::pair<std::optional<StateValue>, std::shared_ptr<void>>> Context::lookup_erased(
    std::string_view key, std::type_index type) {
  auto guard = co_await inner_->lock.read();
  std::string text(key);
  if (auto found = inner_->state.find(text); found != inner_->state.end()) co_return std::pair{found->second, nullptr};
  if (auto found = inner_->objects.find(text); found != inner_->objects.end() && found->second.type == type)
    co_return std::pair{std::nullopt, found->second.value};
  co_return std::pair{std::nullopt, nullptr};
}

asio::awaitable<bool> Context::has_object(std::string_view key) {
  auto guard = co_await inner_->lock.read();
  co_return inner_->objects.contains(std::string(key));
}

asio::awaitable<void> Context::remove_object(std::string_view key) {
  std::shared_ptr<void> released;
  {
    // The inner block ends the guard before released goes out of scope. A missing key is no error.
    auto guard = co_await inner_->lock.write();
    auto found = inner_->objects.find(std::string(key));
    if (found == inner_->objects.end()) co_return;
    released = std::move(found->second.value);
    inner_->objects.erase(found);
  }
}

asio::awaitable<void> Context::set_metadata(std::string key, Json value) {
  auto guard = co_await inner_->lock.write();
  inner_->metadata.insert_or_assign(std::move(key), std::move(value));
}

// A missing entry, one that isn't a string and one that doesn't parse all give the same error.
// is_string() has to come first because get_ref throws on another JSON type.
asio::awaitable<Result<Uuid, WorkflowError>> Context::run_id() {
  auto guard = co_await inner_->lock.read();
  auto found = inner_->metadata.find("run_id");
  if (found != inner_->metadata.end() && found->second.is_string()) {
    if (auto parsed = Uuid::parse(found->second.get_ref<const std::string&>())) co_return *parsed;
  }
  co_return fail(WorkflowError::context("run_id must be set in workflow metadata"));
}

// The queue and the stream are set when the context is made and never replaced, so sending takes no lock
// of the context: a sender never waits behind a writer of state.
void Context::post_event(BoxedEvent event) const { inner_->event_tx->push_event(std::move(event)); }

void Context::publish(std::shared_ptr<const events::Event> event) const { inner_->stream_tx.publish(std::move(event)); }

// The awaitable is lazy: the event is queued when the result is awaited, not when this is called.
// post_event has no such step.
asio::awaitable<void> Context::send_event(BoxedEvent event) {
  post_event(std::move(event));
  co_return;
}

asio::awaitable<void> Context::write_event_to_stream(BoxedEvent event) {
  publish(std::move(event));
  co_return;
}

namespace {
// Moves the recent entries into the map, in the order they came. Called under the collected mutex.
void fold_collected(ContextInner& inner) {
  // Entries A1, B1, A2 become A: [A1, A2] and B: [B1]. Order is kept within a name, not between
  // names.
  for (auto& [type, value] : inner.collected_recent) {
    inner.collected_events[std::string(type)].push_back(std::move(value));
  }
  inner.collected_recent.clear();
}
}  // namespace

// Folding first keeps the order: if A1 still waits in the recent list, adding A2 straight to the
// map would put it ahead of A1. The mutex is held in a coroutine without harm to other tasks
// because nothing is awaited before it is released.
asio::awaitable<void> Context::collect_event(std::string event_type, Json value) {
  std::lock_guard lock(inner_->collected_mutex);
  fold_collected(*inner_);
  inner_->collected_events[std::move(event_type)].push_back(std::move(value));
  co_return;
}

// Only appends; the list grows until collect_event, a snapshot or a restore empties it. The name
// is kept as a view, so its text must still exist then.
void Context::collect_routed_event(std::string_view event_type, Json value) const {
  std::lock_guard lock(inner_->collected_mutex);
  inner_->collected_recent.emplace_back(event_type, std::move(value));
}

asio::awaitable<SharedRegistry> Context::session_refs() {
  auto guard = co_await inner_->lock.read();
  co_return inner_->session_refs;
}

asio::awaitable<SessionPausePolicy> Context::session_pause_policy() {
  auto guard = co_await inner_->lock.read();
  co_return inner_->session_pause_policy;
}

asio::awaitable<void> Context::set_session_pause_policy(SessionPausePolicy policy) {
  auto guard = co_await inner_->lock.write();
  inner_->session_pause_policy = policy;
}

// Copies the whole map under the read lock, so writers wait for the copy. State, events and
// metadata are each copied in a separate critical section: a write that falls between two snapshot
// calls shows only in the later one.
asio::awaitable<StateMap> Context::snapshot_state() {
  auto guard = co_await inner_->lock.read();
  co_return inner_->state;
}

asio::awaitable<CollectedEvents> Context::snapshot_collected_events() {
  std::lock_guard lock(inner_->collected_mutex);
  // Without this, events routed since the last fold would be absent from the snapshot.
  fold_collected(*inner_);
  co_return inner_->collected_events;
}

asio::awaitable<MetadataMap> Context::snapshot_metadata() {
  auto guard = co_await inner_->lock.read();
  co_return inner_->metadata;
}

// Replaces the whole map, so keys that the new one lacks are gone. Live objects are untouched, and
// lookup_erased can still return one for a key without a restored value.
asio::awaitable<void> Context::restore_state(StateMap state) {
  auto guard = co_await inner_->lock.write();
  inner_->state = std::move(state);
}

asio::awaitable<void> Context::restore_collected_events(CollectedEvents events) {
  std::lock_guard lock(inner_->collected_mutex);
  // Entries recorded before the restore would otherwise be folded into the restored map later.
  inner_->collected_recent.clear();
  inner_->collected_events = std::move(events);
  co_return;
}

// run_id() reads this map, so after restoring metadata without "run_id" it fails until the entry
// is set again.
asio::awaitable<void> Context::restore_metadata(MetadataMap metadata) {
  auto guard = co_await inner_->lock.write();
  inner_->metadata = std::move(metadata);
}

}  // namespace travik::workflow

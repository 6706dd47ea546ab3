#pragma once
// Context: the per-run handle every step receives. Copies share one inner record (state, collected events,
// metadata, live objects, the run's queue and stream, its session-reference registry and pause policy)
// behind one fair read-write lock; each operation holds the lock only for its own map access or send.
// Only the retry scopes belong to each copy.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "base/runtime/rw_lock.h"
#include "base/retry/retry_stack.h"
#include "workflow/run_channels.h"
#include "workflow/session_ref_registry.h"
#include "workflow/snapshot.h"
#include "workflow/step.h"

namespace travik::diag {
struct SpanRecord;
}  // namespace travik::diag

namespace travik::workflow {

struct ContextInner {
  ContextInner(std::shared_ptr<LoopInbox> event_tx, StreamSender stream_tx, SharedRegistry registry, bool owns)
      : event_tx(std::move(event_tx)),
        stream_tx(std::move(stream_tx)),
        session_refs(std::move(registry)),
        owns_registry(owns) {}

  runtime::RwLock lock;
  StateMap state;
  // The routed events recorded for snapshots. The loop appends to `collected_recent` under the short
  // `collected_mutex` (never the lock above, nor a hash of the name); they join `collected_events`, in
  // order, when a snapshot or a restore needs the map. Names are permanent texts.
  std::mutex collected_mutex;
  CollectedEvents collected_events;
  std::vector<std::pair<std::string_view, Json>> collected_recent;
  MetadataMap metadata;
  struct Object {
    std::shared_ptr<void> value;
    std::type_index type;
  };
  std::unordered_map<std::string, Object> objects;
  std::shared_ptr<LoopInbox> event_tx;
  StreamSender stream_tx;
  SharedRegistry session_refs;
  SessionPausePolicy session_pause_policy = SessionPausePolicy::PickleOrError;
  bool owns_registry;
  std::shared_ptr<void> extension;  // for the binding layer; the engine never touches it
};

// The key of the record a typed state object keeps beside its fields: "{key}.__travik_meta__".
[[nodiscard]] std::string state_record_key(std::string_view key);

class Context {
 public:
  // A context with a fresh registry that it owns.
  static Context create(std::shared_ptr<LoopInbox> event_tx, StreamSender stream_tx);
  // A context that uses a lent registry.
  static Context with_registry(std::shared_ptr<LoopInbox> event_tx, StreamSender stream_tx, SharedRegistry registry);

  asio::awaitable<void> set(std::string key, Json value);
  asio::awaitable<void> set_bytes(std::string key, std::vector<std::uint8_t> bytes);
  asio::awaitable<void> set_state_value(std::string key, StateValue value);
  asio::awaitable<std::optional<StateValue>> get_value(std::string_view key);
  asio::awaitable<std::optional<std::vector<std::uint8_t>>> get_bytes(std::string_view key);

  template <class T>
  asio::awaitable<void> set_object(std::string key, std::shared_ptr<T> object) {
    co_await set_object_erased(std::move(key), std::move(object), typeid(T));
  }
  template <class T>
  asio::awaitable<std::shared_ptr<T>> get_object(std::string_view key) {
    co_return std::static_pointer_cast<T>(co_await get_object_erased(key, typeid(T)));
  }
  asio::awaitable<bool> has_object(std::string_view key);

  // One key, one tier: storing a state value drops the key's live object and its state-object record;
  // storing a live object drops the key's state value and record. Each in one critical section, so a later
  // lookup never finds an older value from another tier.
  asio::awaitable<void> store_value(std::string key, StateValue value);
  template <class T>
  asio::awaitable<void> store_object(std::string key, std::shared_ptr<T> object) {
    co_await store_object_erased(std::move(key), std::move(object), typeid(T));
  }
  // What `key` holds: its state value, else its live object when that is a T.
  template <class T>
  struct Held {
    std::optional<StateValue> value;
    std::shared_ptr<T> object;
  };
  template <class T>
  asio::awaitable<Held<T>> lookup(std::string_view key) {
    auto [value, object] = co_await lookup_erased(key, typeid(T));
    co_return Held<T>{std::move(value), std::static_pointer_cast<T>(std::move(object))};
  }
  asio::awaitable<void> remove_object(std::string_view key);

  asio::awaitable<void> set_metadata(std::string key, Json value);
  // The run id from metadata "run_id"; fails with "run_id must be set in workflow metadata".
  asio::awaitable<Result<Uuid, WorkflowError>> run_id();
  asio::awaitable<void> send_event(BoxedEvent event);
  // The same at once, from any thread (neither waits).
  void post_event(BoxedEvent event) const;
  // A boxed event or one already shared (see StreamSender::publish).
  void publish(std::shared_ptr<const events::Event> event) const;
  asio::awaitable<void> write_event_to_stream(BoxedEvent event);
  asio::awaitable<void> collect_event(std::string event_type, Json value);
  // The same at once, for a name that lives as long as the process (an event's event_type()).
  void collect_routed_event(std::string_view event_type, Json value) const;
  asio::awaitable<SharedRegistry> session_refs();
  asio::awaitable<SessionPausePolicy> session_pause_policy();
  asio::awaitable<void> set_session_pause_policy(SessionPausePolicy policy);
  asio::awaitable<StateMap> snapshot_state();
  asio::awaitable<CollectedEvents> snapshot_collected_events();
  asio::awaitable<MetadataMap> snapshot_metadata();
  asio::awaitable<void> restore_state(StateMap state);
  asio::awaitable<void> restore_collected_events(CollectedEvents events);
  asio::awaitable<void> restore_metadata(MetadataMap metadata);

  bool owns_registry() const { return inner_->owns_registry; }
  const std::shared_ptr<ContextInner>& inner() const { return inner_; }

  retry::RetryStack retry_stack;
  // The span the handler's own work hangs under (its step's, else its run's); null outside a step or when
  // nobody wants either.
  std::shared_ptr<diag::SpanRecord> span;

 private:
  explicit Context(std::shared_ptr<ContextInner> inner) : inner_(std::move(inner)) {}
  asio::awaitable<void> set_object_erased(std::string key, std::shared_ptr<void> object, std::type_index type);
  asio::awaitable<std::shared_ptr<void>> get_object_erased(std::string_view key, std::type_index type);
  asio::awaitable<void> store_object_erased(std::string key, std::shared_ptr<void> object, std::type_index type);
  asio::awaitable<std::pair<std::optional<StateValue>, std::shared_ptr<void>>> lookup_erased(std::string_view key,
                                                                                             std::type_index type);
  std::shared_ptr<ContextInner> inner_;
};

}  // namespace travik::workflow

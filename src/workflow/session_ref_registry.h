#pragma once
// SessionRefRegistry: the live in-process objects of one workflow run (values without a JSON form), each
// under a random key that travels through the run's JSON instead of the object. Four maps, each behind
// its own fair read-write lock, touched one after another in the order entries, serializable, lifetimes,
// remote refs; no operation holds two locks at once. At most 10000 live entries.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/runtime/rw_lock.h"
#include "base/uuid.h"
#include "workflow/workflow_error.h"

namespace travik::workflow {

using RegistryKey = Uuid;

enum class RefLifetime : std::uint8_t { UntilContextDrop, UntilExplicitDrop, UntilSnapshot, UntilParentFinish };

struct RemoteRefDescriptor {
  std::string origin_node_id;
  std::string type_tag;
  std::uint64_t created_at_epoch_ms = 0;
};

// A live object that can write itself as bytes, so a snapshot can carry it; resume picks the reader by
// the type tag.
class SessionRefSerializable {
 public:
  virtual ~SessionRefSerializable() = default;
  virtual Result<std::vector<std::uint8_t>, SessionRefError> travik_serialize() const = 0;
  virtual std::string_view travik_type_tag() const = 0;
};

using LiveObject = std::shared_ptr<void>;
using SerializableHandle = std::shared_ptr<SessionRefSerializable>;

struct RegistryKeyHash {
  std::size_t operator()(const RegistryKey& key) const noexcept;
};

class SessionRefRegistry {
 public:
  static constexpr std::uint64_t kCapacity = 10000;

  asio::awaitable<Result<RegistryKey, SessionRefError>> insert(LiveObject object);
  asio::awaitable<Result<RegistryKey, SessionRefError>> insert_with_lifetime(LiveObject object, RefLifetime lifetime);
  asio::awaitable<Result<RegistryKey, SessionRefError>> insert_serializable(SerializableHandle object);
  asio::awaitable<Result<void, SessionRefError>> insert_serializable_with_key(RegistryKey key,
                                                                              SerializableHandle object);
  asio::awaitable<LiveObject> get(RegistryKey key);
  asio::awaitable<SerializableHandle> get_serializable(RegistryKey key);
  asio::awaitable<std::vector<std::pair<RegistryKey, SerializableHandle>>> serializable_entries();
  // Files an object that lives on another node: only its descriptor is kept, in the remote-ref sidecar.
  asio::awaitable<void> insert_remote(RegistryKey key, RemoteRefDescriptor descriptor);
  asio::awaitable<std::optional<RemoteRefDescriptor>> get_remote(RegistryKey key);
  asio::awaitable<bool> is_remote(RegistryKey key);
  asio::awaitable<std::vector<std::pair<RegistryKey, RemoteRefDescriptor>>> remote_entries();
  asio::awaitable<LiveObject> remove(RegistryKey key);
  asio::awaitable<std::size_t> drain();
  asio::awaitable<std::optional<RefLifetime>> lifetime_of(RegistryKey key);
  asio::awaitable<std::size_t> clear_on_context_drop(bool owns_registry);
  asio::awaitable<std::size_t> len();
  asio::awaitable<bool> is_empty();
  asio::awaitable<std::vector<RegistryKey>> keys();

 private:
  asio::awaitable<Result<RegistryKey, SessionRefError>> store_new(LiveObject object);

  runtime::RwLock entries_lock_;
  std::unordered_map<RegistryKey, LiveObject, RegistryKeyHash> entries_;
  runtime::RwLock serializable_lock_;
  std::unordered_map<RegistryKey, SerializableHandle, RegistryKeyHash> serializable_;
  runtime::RwLock lifetimes_lock_;
  std::unordered_map<RegistryKey, RefLifetime, RegistryKeyHash> lifetimes_;
  runtime::RwLock remote_lock_;
  std::unordered_map<RegistryKey, RemoteRefDescriptor, RegistryKeyHash> remote_refs_;
};

using SharedRegistry = std::shared_ptr<SessionRefRegistry>;

}  // namespace travik::workflow

// The session-reference registry's maps and their one-lock-at-a-time operations.
#include "workflow/session_ref_registry.h"

#include <cstring>
#include <random>

namespace travik::workflow {

namespace {
// Keyed per process: keys are random already, the seed keeps crafted keys from choosing buckets.
std::uint64_t process_seed() {
  // Drawn once, on first use, and fixed for the life of the process. A seed that changed would
  // make lookups miss the keys already filed.
  static const std::uint64_t seed = (std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
  return seed;
}

// Walks the map, so the caller must hold that map's lock. The keys come out in no particular
// order.
template <class Map>
std::vector<RegistryKey> key_list(const Map& map) {
  std::vector<RegistryKey> out;
  out.reserve(std::max<std::size_t>(map.size(), 4));
  for (const auto& [key, value] : map) out.push_back(key);
  return out;
}
}  // namespace

std::size_t RegistryKeyHash::operator()(const RegistryKey& key) const noexcept {
  std::uint64_t halves[2];
  // Copies the 16 key bytes into two 64-bit halves, which avoids any alignment demand on the key.
  // The result depends on the seed and on byte order, so it has no meaning outside this process.
  std::memcpy(halves, key.bytes().data(), 16);
  std::uint64_t h = (halves[0] ^ process_seed()) * 0x9e3779b97f4a7c15ULL;
  h ^= halves[1] + (h << 6) + (h >> 2);
  return static_cast<std::size_t>(h * 0xbf58476d1ce4e5b9ULL);
}

// Files the object in entries_ alone; the public inserts add the other maps afterwards. The size
// check and the insert share one write lock, so concurrent inserts cannot overshoot: with 9999
// entries one more gets in, and the next sees 10000 and fails.
asio::awaitable<Result<RegistryKey, SessionRefError>> SessionRefRegistry::store_new(LiveObject object) {
  auto guard = co_await entries_lock_.write();
  if (entries_.size() >= kCapacity) co_return fail(SessionRefError::capacity_exceeded(kCapacity));
  const auto key = Uuid::new_v4();
  entries_.insert_or_assign(key, std::move(object));
  co_return key;
}

asio::awaitable<Result<RegistryKey, SessionRefError>> SessionRefRegistry::insert(LiveObject object) {
  co_return co_await insert_with_lifetime(std::move(object), RefLifetime::UntilContextDrop);
}

asio::awaitable<Result<RegistryKey, SessionRefError>> SessionRefRegistry::insert_with_lifetime(LiveObject object,
                                                                                               RefLifetime lifetime) {
  auto key = co_await store_new(std::move(object));
  // A refused insert returns here, before a lifetime is filed for a key that does not exist.
  if (!key) co_return key;
  {
    auto guard = co_await lifetimes_lock_.write();
    lifetimes_.insert_or_assign(*key, lifetime);
  }
  co_return key;
}

asio::awaitable<Result<RegistryKey, SessionRefError>> SessionRefRegistry::insert_serializable(
    SerializableHandle object) {
  // Both maps share ownership of one object. The handle is copied here because it is still needed
  // for serializable_ below.
  auto key = co_await store_new(LiveObject(object));
  if (!key) co_return key;
  {
    auto guard = co_await serializable_lock_.write();
    serializable_.insert_or_assign(*key, std::move(object));
  }
  {
    auto guard = co_await lifetimes_lock_.write();
    lifetimes_.insert_or_assign(*key, RefLifetime::UntilContextDrop);
  }
  co_return key;
}

// Files an object under a key the caller already has, replacing what the maps held for it. A full
// registry is refused in the first block, before the other two maps are touched.
asio::awaitable<Result<void, SessionRefError>> SessionRefRegistry::insert_serializable_with_key(
    RegistryKey key, SerializableHandle object) {
  {
    auto guard = co_await entries_lock_.write();
    if (entries_.size() >= kCapacity) co_return fail(SessionRefError::capacity_exceeded(kCapacity));
    entries_.insert_or_assign(key, LiveObject(object));
  }
  {
    auto guard = co_await serializable_lock_.write();
    serializable_.insert_or_assign(key, std::move(object));
  }
  {
    auto guard = co_await lifetimes_lock_.write();
    lifetimes_.insert_or_assign(key, RefLifetime::UntilContextDrop);
  }
  co_return Result<void, SessionRefError>();
}

// Gives null for an unknown key. The returned pointer shares ownership, so the object stays alive
// for the caller even if the key is removed right after the lock is released.
asio::awaitable<LiveObject> SessionRefRegistry::get(RegistryKey key) {
  auto guard = co_await entries_lock_.read();
  auto found = entries_.find(key);
  co_return found == entries_.end() ? nullptr : found->second;
}

asio::awaitable<SerializableHandle> SessionRefRegistry::get_serializable(RegistryKey key) {
  auto guard = co_await serializable_lock_.read();
  auto found = serializable_.find(key);
  co_return found == serializable_.end() ? nullptr : found->second;
}

// Copies the pairs out under the read lock, so the caller can serialize the objects without
// holding up writers.
asio::awaitable<std::vector<std::pair<RegistryKey, SerializableHandle>>> SessionRefRegistry::serializable_entries() {
  auto guard = co_await serializable_lock_.read();
  std::vector<std::pair<RegistryKey, SerializableHandle>> out;
  out.reserve(std::max<std::size_t>(serializable_.size(), 4));
  for (const auto& entry : serializable_) out.push_back(entry);
  co_return out;
}

// Writes neither entries_ nor lifetimes_, so a remote reference does not count towards kCapacity
// or len(), and lifetime_of finds nothing for it.
asio::awaitable<void> SessionRefRegistry::insert_remote(RegistryKey key, RemoteRefDescriptor descriptor) {
  auto guard = co_await remote_lock_.write();
  remote_refs_.insert_or_assign(key, std::move(descriptor));
}

asio::awaitable<std::optional<RemoteRefDescriptor>> SessionRefRegistry::get_remote(RegistryKey key) {
  auto guard = co_await remote_lock_.read();
  auto found = remote_refs_.find(key);
  if (found == remote_refs_.end()) co_return std::nullopt;
  co_return found->second;
}

asio::awaitable<bool> SessionRefRegistry::is_remote(RegistryKey key) {
  auto guard = co_await remote_lock_.read();
  co_return remote_refs_.contains(key);
}

asio::awaitable<std::vector<std::pair<RegistryKey, RemoteRefDescriptor>>> SessionRefRegistry::remote_entries() {
  auto guard = co_await remote_lock_.read();
  std::vector<std::pair<RegistryKey, RemoteRefDescriptor>> out;
  out.reserve(std::max<std::size_t>(remote_refs_.size(), 4));
  for (const auto& entry : remote_refs_) out.push_back(entry);
  co_return out;
}

// Clears the key from all four maps, one lock at a time; a map without the key is left as it is.
// The result is null if entries_ did not hold it.
asio::awaitable<LiveObject> SessionRefRegistry::remove(RegistryKey key) {
  LiveObject removed;
  {
    auto guard = co_await entries_lock_.write();
    // Moving the object out keeps it alive past the locks, so dropping the last reference is left
    // to the caller and does not run its destructor under entries_lock_.
    if (auto node = entries_.extract(key)) removed = std::move(node.mapped());
  }
  {
    auto guard = co_await serializable_lock_.write();
    serializable_.erase(key);
  }
  {
    auto guard = co_await lifetimes_lock_.write();
    lifetimes_.erase(key);
  }
  {
    auto guard = co_await remote_lock_.write();
    remote_refs_.erase(key);
  }
  co_return removed;
}

asio::awaitable<std::size_t> SessionRefRegistry::drain() {
  std::size_t count = 0;
  {
    auto guard = co_await entries_lock_.write();
    // Taken before the clear, and from entries_ alone: 3 live objects and 2 remote references give
    // 3, though both maps are emptied.
    count = entries_.size();
    entries_.clear();
  }
  {
    auto guard = co_await serializable_lock_.write();
    serializable_.clear();
  }
  {
    auto guard = co_await lifetimes_lock_.write();
    lifetimes_.clear();
  }
  {
    auto guard = co_await remote_lock_.write();
    remote_refs_.clear();
  }
  co_return count;
}

asio::awaitable<std::optional<RefLifetime>> SessionRefRegistry::lifetime_of(RegistryKey key) {
  auto guard = co_await lifetimes_lock_.read();
  auto found = lifetimes_.find(key);
  if (found == lifetimes_.end()) co_return std::nullopt;
  co_return found->second;
}

// Removes what should not outlive the context, and does nothing for a context that does not own
// the registry. Keys marked UntilExplicitDrop or UntilSnapshot stay: with two UntilContextDrop,
// one UntilParentFinish and one UntilSnapshot key, three are removed.
asio::awaitable<std::size_t> SessionRefRegistry::clear_on_context_drop(bool owns_registry) {
  std::vector<RegistryKey> doomed;
  if (owns_registry) {
    // The keys are collected first and this lock is released at the end of the block, because
    // remove() takes the same lock for writing and would otherwise wait forever.
    auto guard = co_await lifetimes_lock_.read();
    for (const auto& [key, lifetime] : lifetimes_) {
      if (lifetime == RefLifetime::UntilContextDrop || lifetime == RefLifetime::UntilParentFinish)
        doomed.push_back(key);
    }
  }
  std::size_t removed = 0;
  for (const auto& key : doomed) {
    // A key that someone else removed in the meantime comes back null and is not counted.
    if (co_await remove(key)) ++removed;
  }
  co_return removed;
}

asio::awaitable<std::size_t> SessionRefRegistry::len() {
  auto guard = co_await entries_lock_.read();
  co_return entries_.size();
}

asio::awaitable<bool> SessionRefRegistry::is_empty() { co_return (co_await len()) == 0; }

asio::awaitable<std::vector<RegistryKey>> SessionRefRegistry::keys() {
  auto guard = co_await entries_lock_.read();
  co_return key_list(entries_);
}

}  // namespace travik::workflow

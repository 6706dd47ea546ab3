/*
 * Keeps live objects in a map ordered by key, behind a shared mutex: lookups, listing and counting
 * may overlap, while inserting and removing exclude everyone else. The insert without a key draws
 * a random one and goes through the virtual keyed insert, so a subclass overriding that receives
 * both kinds. Values are handed out as shared pointers, so one already fetched outlives its
 * removal.
 */
#include "peer/session_refs.h"

#include <mutex>

namespace travik::peer {

std::string registry_key_debug(const Uuid& key) { return "RegistryKey(" + key.to_string() + ")"; }

asio::awaitable<Uuid> SessionRefs::insert(std::shared_ptr<LiveValue> value) {
  Uuid key = Uuid::new_v4();
  co_await insert(key, std::move(value));
  co_return key;
}

asio::awaitable<void> SessionRefs::insert(Uuid key, std::shared_ptr<LiveValue> value) {
  std::unique_lock guard(lock_);
  // A value already stored under the key is replaced.
  entries_.insert_or_assign(key, std::move(value));
  co_return;
}

asio::awaitable<std::shared_ptr<LiveValue>> SessionRefs::get(Uuid key) const {
  std::shared_lock guard(lock_);
  auto found = entries_.find(key);
  co_return found == entries_.end() ? nullptr : found->second;
}

asio::awaitable<std::shared_ptr<LiveValue>> SessionRefs::remove(Uuid key) {
  std::shared_ptr<LiveValue> value;
  {
    std::unique_lock guard(lock_);
    auto found = entries_.find(key);
    if (found == entries_.end()) co_return nullptr;
    value = std::move(found->second);
    entries_.erase(found);
  }
  co_return value;  // dropped by the caller, outside the lock
}

asio::awaitable<std::vector<std::pair<Uuid, std::shared_ptr<LiveValue>>>> SessionRefs::entries() const {
  std::shared_lock guard(lock_);
  co_return std::vector<std::pair<Uuid, std::shared_ptr<LiveValue>>>(entries_.begin(), entries_.end());
}

asio::awaitable<std::size_t> SessionRefs::size() const {
  std::shared_lock guard(lock_);
  co_return entries_.size();
}

}  // namespace travik::peer

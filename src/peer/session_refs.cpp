#include "peer/session_refs.h"

#include <mutex>

namespace travik::peer {

std::string registry_key_debug(const Uuid& key) { return "RegistryKey(" + key.to_string() + ")"; }

Uuid SessionRefs::insert(std::shared_ptr<LiveValue> value) {
  Uuid key = Uuid::new_v4();
  insert(key, std::move(value));
  return key;
}

void SessionRefs::insert(const Uuid& key, std::shared_ptr<LiveValue> value) {
  std::unique_lock guard(lock_);
  entries_.insert_or_assign(key, std::move(value));
}

std::shared_ptr<LiveValue> SessionRefs::get(const Uuid& key) const {
  std::shared_lock guard(lock_);
  auto found = entries_.find(key);
  return found == entries_.end() ? nullptr : found->second;
}

std::shared_ptr<LiveValue> SessionRefs::remove(const Uuid& key) {
  std::unique_lock guard(lock_);
  auto found = entries_.find(key);
  if (found == entries_.end()) return nullptr;
  auto value = std::move(found->second);
  entries_.erase(found);
  return value;
}

std::vector<std::pair<Uuid, std::shared_ptr<LiveValue>>> SessionRefs::entries() const {
  std::shared_lock guard(lock_);
  return {entries_.begin(), entries_.end()};
}

std::size_t SessionRefs::size() const {
  std::shared_lock guard(lock_);
  return entries_.size();
}

}  // namespace travik::peer

#pragma once
// The node's store of live session objects, keyed by their registry key (a random UUID). Sub-workflow runs
// put objects here; other peers fetch their serialized bytes (deref) or drop them (release) by key.
// Thread-safe; the lock is held only inside each call, never while a value serializes itself.

#include <asio/awaitable.hpp>

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/uuid.h"

namespace travik::peer {

// A live object held for other peers.
class LiveValue {
 public:
  virtual ~LiveValue() = default;
  virtual std::string type_tag() const = 0;
  // The value's own bytes, or the failure text (for example "serialization failed for type_tag {}: {}").
  [[nodiscard]] virtual Result<std::string, std::string> serialize() const = 0;
};

// "RegistryKey(67e55044-10b1-426f-9247-bb680e5fe0c8)"
std::string registry_key_debug(const Uuid& key);

// The in-memory store; a binding layer may subclass it to keep the entries somewhere else (a workflow
// session registry shared with in-process runs). Every operation is awaited, so a store whose own operations
// wait (a registry's) never blocks the worker that asks; the in-memory one ends each without waiting.
class SessionRefs {
 public:
  virtual ~SessionRefs() = default;
  // Adds the value under a fresh random key and returns the key.
  asio::awaitable<Uuid> insert(std::shared_ptr<LiveValue> value);
  virtual asio::awaitable<void> insert(Uuid key, std::shared_ptr<LiveValue> value);
  // A new handle to the value under `key`, or null.
  virtual asio::awaitable<std::shared_ptr<LiveValue>> get(Uuid key) const;
  // Removes the entry and returns its value, or null when there was none.
  virtual asio::awaitable<std::shared_ptr<LiveValue>> remove(Uuid key);
  // Every live entry, in key order.
  virtual asio::awaitable<std::vector<std::pair<Uuid, std::shared_ptr<LiveValue>>>> entries() const;
  virtual asio::awaitable<std::size_t> size() const;

 private:
  mutable std::shared_mutex lock_;
  std::map<Uuid, std::shared_ptr<LiveValue>> entries_;
};

}  // namespace travik::peer

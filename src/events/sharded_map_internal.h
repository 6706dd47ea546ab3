#pragma once
// A process-wide concurrent map from text to V, split into shards that each guard their part with a
// reader-writer lock: look-ups take a shard's shared lock, inserts its exclusive lock. Used by the event
// deserializer registry, which only ever grows. (The event-type intern table keeps its own open-addressed shards,
// with each name's hash beside its text: it is looked up once per event.)

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace travik::events::detail {

// Heterogeneous look-up by string_view without building a std::string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

template <class V>
class ShardedMap {
 public:
  // A copy of the value under `key`, if any, taken under the shard's shared lock.
  std::optional<V> find(std::string_view key) const {
    const Shard& shard = shard_for(key);
    std::shared_lock lock(shard.mutex);
    auto it = shard.entries.find(key);
    if (it == shard.entries.end()) return std::nullopt;
    return it->second;
  }

  // Runs `make()` and stores its value under `key` unless another thread got there first; returns
  // the stored value either way. `make` runs under the shard's exclusive lock.
  template <class Make>
  V find_or_insert(std::string_view key, Make&& make) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    auto it = shard.entries.find(key);
    if (it != shard.entries.end()) return it->second;
    return shard.entries.emplace(std::string(key), make()).first->second;
  }

  // Stores `value` under `key`, replacing any earlier value.
  void insert_or_assign(std::string_view key, V value) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    auto it = shard.entries.find(key);
    if (it != shard.entries.end()) {
      it->second = std::move(value);
    } else {
      shard.entries.emplace(std::string(key), std::move(value));
    }
  }

 private:
  static constexpr std::size_t kShards = 16;

  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, V, TextHash, std::equal_to<>> entries;
  };

  const Shard& shard_for(std::string_view key) const { return shards_[TextHash{}(key) % kShards]; }
  Shard& shard_for(std::string_view key) { return shards_[TextHash{}(key) % kShards]; }

  std::array<Shard, kShards> shards_;
};

}  // namespace travik::events::detail

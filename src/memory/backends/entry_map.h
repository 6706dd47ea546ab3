#pragma once
// EntryMap: the locked map of entries behind the in-memory and JSON-lines backends. Ordered by id, so
// list, band search and file rewrites come out the same in every run. A positional band index (band
// position and text -> ids) answers band searches without walking every entry; the answer is exactly
// the walk's: the first `limit` entries in id order that share a band at the same position. Each call takes the lock
// once, copies under it and never suspends while holding it, so a plain readers-writer lock blocks no task for longer
// than one map operation.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "memory/ranking.h"
#include "memory/stored_entry.h"

namespace travik::memory::backends {

class EntryMap {
 public:
  // True when an entry was replaced.
  bool put(StoredEntry entry);
  std::optional<StoredEntry> get(const std::string& id) const;
  std::optional<StoredEntry> take(const std::string& id);  // the removed entry
  bool contains(const std::string& id) const;
  // Takes every entry of `other` in place of this map's, in one step; `other` is left empty.
  void replace_with(EntryMap& other);
  std::vector<StoredEntry> list() const;
  std::uint64_t size() const;
  // Entries whose bands equal the query's at some common position, at most `limit`.
  std::vector<StoredEntry> search_by_bands(const std::vector<std::string>& bands, std::uint64_t limit) const;
  // Every entry filtered and scored in place under the lock; only the kept ones are copied.
  std::vector<MemoryResult> rank(const std::optional<Json>& filter, std::uint64_t limit, ScoreFn score) const;
  // Every entry's JSON text and a line feed, in map order (a consistent moment).
  std::string to_jsonl() const;
  // The JSON-lines text the map would hold after filing `entry` (or after removing `removed_id`).
  std::string to_jsonl_with(const StoredEntry* entry, const std::string* removed_id) const;

 private:
  void index(const StoredEntry& entry);
  void unindex(const StoredEntry& entry);

  mutable std::shared_mutex mutex_;
  std::map<std::string, StoredEntry, std::less<>> entries_;
  // "position:band" -> ids of the entries carrying that band at that position.
  std::unordered_map<std::string, std::vector<std::string>> band_index_;
};

}  // namespace travik::memory::backends

#pragma once
// EntryMap: the locked map of entries behind the in-memory and JSON-lines backends. Ordered by id, so
// list, band search and file rewrites come out the same in every run. Each call takes the lock once,
// copies under it and never suspends while holding it, so a plain readers-writer lock blocks no task for
// longer than one map operation.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "memory/stored_entry.h"

namespace travik::memory::backends {

class EntryMap {
 public:
  // True when an entry was replaced.
  bool put(StoredEntry entry);
  std::optional<StoredEntry> get(const std::string& id) const;
  std::optional<StoredEntry> take(const std::string& id);  // the removed entry
  bool contains(const std::string& id) const;
  std::vector<StoredEntry> list() const;
  std::uint64_t size() const;
  // Entries whose bands equal the query's at some common position, at most `limit`.
  std::vector<StoredEntry> search_by_bands(const std::vector<std::string>& bands, std::uint64_t limit) const;
  // Every entry's JSON text and a line feed, in map order (a consistent moment).
  std::string to_jsonl() const;
  // The JSON-lines text the map would hold after filing `entry` (or after removing `removed_id`).
  std::string to_jsonl_with(const StoredEntry* entry, const std::string* removed_id) const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, StoredEntry, std::less<>> entries_;
};

}  // namespace travik::memory::backends

#pragma once
// EntryMap: the locked map of entries behind the in-memory and JSON-lines backends. Ordered by id, so
// list, band search and file rewrites come out the same in every run. A positional band index (band
// position and text -> ids) answers band searches without walking every entry; the answer is exactly
// the walk's: the first `limit` entries in id order that share a band at the same position. Each call takes the lock
// once, copies under it and never suspends while holding it, so a plain readers-writer lock blocks no task for longer
// than one map operation.
//
// Beside the map, each entry's fingerprints are kept as numbers in flat arrays (one slot per entry, in no
// particular order), so a search scans 16-byte codes instead of reading texts back.
#include <cstdint>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "memory/ranking.h"
#include "memory/search_codes.h"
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
  // MemoryBackend::rank_codes over the kept codes, in one moment under the lock.
  std::vector<MemoryResult> rank_codes(const SearchCodes& codes, const std::optional<Json>& filter,
                                       std::uint64_t limit) const;
  // Every entry's JSON text and a line feed, in map order (a consistent moment).
  std::string to_jsonl() const;
  // The JSON-lines text the map would hold after filing `entry` (or after removing `removed_id`).
  std::string to_jsonl_with(const StoredEntry* entry, const std::string* removed_id) const;

  // For an owner's runtime::ForkHold: the lock taken around fork(), and made anew in the child.
  void lock_for_fork() noexcept { mutex_.lock(); }
  void unlock_after_fork() noexcept { mutex_.unlock(); }
  void renew_lock_in_child() noexcept { new (&mutex_) std::shared_mutex(); }

 private:
  struct Node {
    StoredEntry entry;
    std::uint32_t slot = 0;
  };
  using Entries = std::map<std::string, Node, std::less<>>;

  void index(const StoredEntry& entry);
  void unindex(const StoredEntry& entry);
  void set_codes(Node& node);
  void drop_slot(std::uint32_t slot);
  // Ids of the entries sharing a band with `bands` at the same position, sorted, each once.
  std::vector<const std::string*> band_matches(const std::vector<std::string>& bands) const;
  // The candidates (`count` slots; every slot when `slots` is null) filtered and ranked: best first, equal
  // scores in id order.
  std::vector<MemoryResult> rank_slots(const std::uint32_t* slots, std::size_t count, const SearchCodes& codes,
                                       const std::optional<Json>& filter, std::uint64_t limit) const;

  mutable std::shared_mutex mutex_;
  Entries entries_;
  // Per slot: the entry's node and its codes (EntryCodes, split so a scan reads 16 bytes per entry).
  std::vector<Node*> nodes_;
  std::vector<hash::u128> codes_;
  std::vector<std::uint64_t> text_simhashes_;
  std::vector<CodeKind> kinds_;
  // "position:band" -> ids of the entries carrying that band at that position.
  std::unordered_map<std::string, std::vector<std::string>> band_index_;
};

}  // namespace travik::memory::backends

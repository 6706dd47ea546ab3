/*
 * Holds entries in a map ordered by id, with two side structures that must follow it: an index
 * from band to ids, and flat arrays in which an entry owns one slot for its codes. put and take
 * change all of them under the exclusive lock, while readers share the lock and return copies. A
 * code search picks candidate slots through the band index, or takes every slot when no band
 * matches, then measures distances and copies just the best entries. The private helpers take no
 * lock themselves, so their callers must hold it.
 */
#include "memory/backends/entry_map.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "memory/metadata_filter.h"

// The scan counts bits twice per entry. A build for the x86-64 baseline has no popcount instruction and calls a
// library routine for each count; where the processor has one, a copy of the scan built for it is chosen at load.
#if defined(__x86_64__) && !defined(__POPCNT__) && (defined(__clang__) ? __clang_major__ >= 14 : defined(__GNUC__))
#define TRAVIK_SCAN_WITH_POPCNT __attribute__((target_clones("popcnt", "default")))
#else
#define TRAVIK_SCAN_WITH_POPCNT
#endif

namespace travik::memory::backends {
namespace {

// Lies above the largest real distance, 128, so the selection in rank_slots passes over such an
// entry without testing the filter again.
constexpr std::uint8_t kRefused = 0xFF;  // a distance no kept entry has

// Position 2 and band "ab" give "2:ab". The position is digits alone and ends at the first colon,
// so a band that itself holds a colon cannot collide with another position.
std::string band_slot(std::size_t position, std::string_view band) {
  std::string slot = std::to_string(position);
  slot += ':';
  slot += band;
  return slot;
}

}  // namespace

// Ids join each list in filing order, not id order; band_matches sorts them when they are read.
void EntryMap::index(const StoredEntry& entry) {
  for (std::size_t i = 0; i < entry.bands.size(); ++i) {
    auto& ids = band_index_[band_slot(i, entry.bands[i])];
    if (ids.empty() || ids.back() != entry.id) ids.push_back(entry.id);
  }
}

// Needs the same bands the entry was indexed under. Lists that become empty are erased, or the
// index would keep a key for bands that no entry has any more.
void EntryMap::unindex(const StoredEntry& entry) {
  for (std::size_t i = 0; i < entry.bands.size(); ++i) {
    auto it = band_index_.find(band_slot(i, entry.bands[i]));
    if (it == band_index_.end()) continue;
    std::erase(it->second, entry.id);
    if (it->second.empty()) band_index_.erase(it);
  }
}

// The slot must already exist in each array: put appends blanks for a new id first, and a replaced
// entry overwrites the codes in its old slot.
void EntryMap::set_codes(Node& node) {
  const EntryCodes codes = EntryCodes::of(node.entry);
  codes_[node.slot] = codes.code;
  text_simhashes_[node.slot] = codes.text_simhash;
  kinds_[node.slot] = codes.kind;
}

// Fills the gap from the last slot, so the arrays stay dense and no other entry moves. With slots
// 0 to 3, dropping 1 moves the node of slot 3 to 1 and sets its slot to 1; without that update its
// next change would write outside its own codes. Needs at least one slot.
void EntryMap::drop_slot(std::uint32_t slot) {
  const std::size_t last = nodes_.size() - 1;
  if (slot != last) {
    nodes_[slot] = nodes_[last];
    codes_[slot] = codes_[last];
    text_simhashes_[slot] = text_simhashes_[last];
    kinds_[slot] = kinds_[last];
    nodes_[slot]->slot = slot;
  }
  nodes_.pop_back();
  codes_.pop_back();
  text_simhashes_.pop_back();
  kinds_.pop_back();
}

bool EntryMap::put(StoredEntry entry) {
  std::unique_lock lock(mutex_);
  auto [it, inserted] = entries_.try_emplace(entry.id);
  Node& node = it->second;
  if (inserted) {
    node.slot = static_cast<std::uint32_t>(nodes_.size());
    // A std::map node keeps its address until it is erased, so this pointer stays good while other
    // entries come and go.
    nodes_.push_back(&node);
    codes_.emplace_back();
    text_simhashes_.emplace_back();
    kinds_.emplace_back();
  } else {
    // The old bands are read from the node, so this must come before the new entry is moved in.
    unindex(node.entry);
  }
  node.entry = std::move(entry);
  index(node.entry);
  set_codes(node);
  return !inserted;
}

std::optional<StoredEntry> EntryMap::get(const std::string& id) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.entry;
}

std::optional<StoredEntry> EntryMap::take(const std::string& id) {
  std::unique_lock lock(mutex_);
  // Extraction unlinks the node but keeps it alive, so its bands and slot can still be read below;
  // the entry is moved out last.
  auto node = entries_.extract(id);
  if (!node) return std::nullopt;
  unindex(node.mapped().entry);
  drop_slot(node.mapped().slot);
  return std::move(node.mapped().entry);
}

bool EntryMap::contains(const std::string& id) const {
  std::shared_lock lock(mutex_);
  return entries_.contains(id);
}

void EntryMap::replace_with(EntryMap& other) {
  // `other` must be a different map, since both mutexes are locked here; scoped_lock takes the two
  // without risk of deadlock against a call in the opposite direction.
  std::scoped_lock lock(mutex_, other.mutex_);
  // Nodes keep their addresses when a map is moved, so the slots stay valid.
  entries_ = std::move(other.entries_);
  band_index_ = std::move(other.band_index_);
  nodes_ = std::move(other.nodes_);
  codes_ = std::move(other.codes_);
  text_simhashes_ = std::move(other.text_simhashes_);
  kinds_ = std::move(other.kinds_);
  // A moved-from container is in general promised to be valid, not empty. Clearing keeps the map,
  // index and arrays of `other` in step for its next use.
  other.entries_.clear();
  other.band_index_.clear();
  other.nodes_.clear();
  other.codes_.clear();
  other.text_simhashes_.clear();
  other.kinds_.clear();
}

std::vector<StoredEntry> EntryMap::list() const {
  std::shared_lock lock(mutex_);
  std::vector<StoredEntry> out;
  out.reserve(entries_.size());
  for (const auto& [id, node] : entries_) out.push_back(node.entry);
  return out;
}

std::uint64_t EntryMap::size() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

// The pointers lead into the index's own strings, so they hold only while the caller keeps the
// lock.
std::vector<const std::string*> EntryMap::band_matches(const std::vector<std::string>& bands) const {
  std::vector<const std::string*> ids;
  for (std::size_t i = 0; i < bands.size(); ++i) {
    auto it = band_index_.find(band_slot(i, bands[i]));
    if (it == band_index_.end()) continue;
    for (const std::string& id : it->second) ids.push_back(&id);
  }
  // An entry sharing two bands is found in two lists through different pointers, so sort and
  // unique both compare the texts: "b", "a", "b" becomes "a", "b".
  std::sort(ids.begin(), ids.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  ids.erase(std::unique(ids.begin(), ids.end(), [](const std::string* a, const std::string* b) { return *a == *b; }),
            ids.end());
  return ids;
}

std::vector<StoredEntry> EntryMap::search_by_bands(const std::vector<std::string>& bands, std::uint64_t limit) const {
  std::shared_lock lock(mutex_);
  auto ids = band_matches(bands);
  // Cut after sorting, so the ids kept are the lowest ones.
  if (ids.size() > limit) ids.resize(static_cast<std::size_t>(limit));
  std::vector<StoredEntry> out;
  out.reserve(ids.size());
  for (const std::string* id : ids) out.push_back(entries_.find(*id)->second.entry);
  return out;
}

std::vector<MemoryResult> EntryMap::rank(const std::optional<Json>& filter, std::uint64_t limit, ScoreFn score) const {
  std::shared_lock lock(mutex_);
  std::vector<const StoredEntry*> views;
  views.reserve(entries_.size());
  // The views point into the map, in id order. The score function works on them under the lock, so
  // it must not call put or take on this map.
  for (const auto& [id, node] : entries_) views.push_back(&node.entry);
  return rank_views(views, filter, limit, score);
}

std::vector<MemoryResult> EntryMap::rank_codes(const SearchCodes& codes, const std::optional<Json>& filter,
                                               std::uint64_t limit) const {
  std::shared_lock lock(mutex_);
  if (!codes.bands.empty()) {
    const auto ids = band_matches(codes.bands);
    // The choice is made before the filter: if bands match but the filter refuses all of those
    // entries, the result is empty and no full scan follows.
    if (!ids.empty()) {
      std::vector<std::uint32_t> slots;
      slots.reserve(ids.size());
      for (const std::string* id : ids) slots.push_back(entries_.find(*id)->second.slot);
      return rank_slots(slots.data(), slots.size(), codes, filter, limit);
    }
  }
  return rank_slots(nullptr, nodes_.size(), codes, filter, limit);
}

TRAVIK_SCAN_WITH_POPCNT
std::vector<MemoryResult> EntryMap::rank_slots(const std::uint32_t* slots, std::size_t count, const SearchCodes& codes,
                                               const std::optional<Json>& filter, std::uint64_t limit) const {
  const auto slot_at = [slots](std::size_t i) { return slots ? slots[i] : static_cast<std::uint32_t>(i); };
  // Distances are at most 128, so a byte holds each and one bucket per distance counts them.
  std::vector<std::uint8_t> distances(count);
  std::array<std::size_t, 129> histogram{};
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t slot = slot_at(i);
    if (filter && !metadata_matches(nodes_[slot]->entry.metadata.get(), *filter)) {
      distances[i] = kRefused;
      continue;
    }
    const std::uint32_t distance = codes.distance(kinds_[slot], codes_[slot], text_simhashes_[slot]);
    distances[i] = static_cast<std::uint8_t>(distance);
    // Refused entries do not get here, so the buckets add up to `kept`, which bounds the walk over
    // them below.
    ++histogram[distance];
    ++kept;
  }
  const auto keep = static_cast<std::size_t>(std::min<std::uint64_t>(limit, kept));
  if (keep == 0) return {};

  // The largest distance kept, and how many kept entries lie closer than it: those are all kept, and the
  // rest comes from the entries at that distance, in id order.
  std::uint32_t worst = 0;
  // Distances 3, 5, 5, 9 with a limit of 2: the walk passes 3 with closer = 1 and stops at worst =
  // 5, where 1 + 2 reaches 2. The entry at 3 is kept, and one of the two at 5.
  std::size_t closer = 0;
  while (closer + histogram[worst] < keep) closer += histogram[worst++];
  std::vector<std::pair<std::uint32_t, std::uint32_t>> chosen;  // {distance, slot}
  std::vector<std::uint32_t> tied;
  chosen.reserve(keep);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t distance = distances[i];
    if (distance < worst) {
      chosen.emplace_back(distance, slot_at(i));
    } else if (distance == worst) {
      tied.push_back(slot_at(i));
    }
  }
  const auto id_less = [this](std::uint32_t a, std::uint32_t b) { return nodes_[a]->entry.id < nodes_[b]->entry.id; };
  // At least 1 and at most tied.size(), because the walk stopped with `closer` below `keep` and
  // with this bucket enough to reach it. Ties past this number are dropped, so they need no
  // ordering.
  const std::size_t from_tied = keep - closer;
  std::partial_sort(tied.begin(), tied.begin() + static_cast<std::ptrdiff_t>(from_tied), tied.end(), id_less);
  for (std::size_t i = 0; i < from_tied; ++i) chosen.emplace_back(worst, tied[i]);
  // Best first; equal scores in id order, as a stable ranking of the entries listed by id gives them.
  std::sort(chosen.begin(), chosen.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return id_less(a.second, b.second);
  });

  std::vector<MemoryResult> results;
  results.reserve(chosen.size());
  for (const auto& [distance, slot] : chosen) {
    const StoredEntry& entry = nodes_[slot]->entry;
    results.push_back(MemoryResult{entry.id, entry.text, SearchCodes::score_of_distance(distance), entry.metadata});
  }
  return results;
}

std::string EntryMap::to_jsonl() const { return to_jsonl_with(nullptr, nullptr); }

// Merges the change into the output without touching the map, so a caller can write the file first
// and update the map once that has worked.
std::string EntryMap::to_jsonl_with(const StoredEntry* entry, const std::string* removed_id) const {
  std::shared_lock lock(mutex_);
  std::string out;
  bool entry_written = entry == nullptr;
  for (const auto& [id, node] : entries_) {
    const StoredEntry& stored = node.entry;
    if (removed_id && id == *removed_id) continue;
    // The first stored id not below the new one marks its place: with "a" and "c" stored, "b" is
    // written before "c", while a new "c" takes the old one's line.
    if (!entry_written && entry->id <= id) {
      out += entry->to_json();
      out += '\n';
      entry_written = true;
      if (entry->id == id) continue;  // replaced
    }
    out += stored.to_json();
    out += '\n';
  }
  // Reached when the new id is above all stored ids, or the map is empty.
  if (!entry_written) {
    out += entry->to_json();
    out += '\n';
  }
  return out;
}

}  // namespace travik::memory::backends

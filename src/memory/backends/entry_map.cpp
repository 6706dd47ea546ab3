#include "memory/backends/entry_map.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace travik::memory::backends {
namespace {

std::string band_slot(std::size_t position, std::string_view band) {
  std::string slot = std::to_string(position);
  slot += ':';
  slot += band;
  return slot;
}

}  // namespace

void EntryMap::index(const StoredEntry& entry) {
  for (std::size_t i = 0; i < entry.bands.size(); ++i) {
    auto& ids = band_index_[band_slot(i, entry.bands[i])];
    if (ids.empty() || ids.back() != entry.id) ids.push_back(entry.id);
  }
}

void EntryMap::unindex(const StoredEntry& entry) {
  for (std::size_t i = 0; i < entry.bands.size(); ++i) {
    auto it = band_index_.find(band_slot(i, entry.bands[i]));
    if (it == band_index_.end()) continue;
    std::erase(it->second, entry.id);
    if (it->second.empty()) band_index_.erase(it);
  }
}

bool EntryMap::put(StoredEntry entry) {
  std::unique_lock lock(mutex_);
  auto [it, inserted] = entries_.try_emplace(entry.id);
  if (!inserted) unindex(it->second);
  it->second = std::move(entry);
  index(it->second);
  return !inserted;
}

std::optional<StoredEntry> EntryMap::get(const std::string& id) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::optional<StoredEntry> EntryMap::take(const std::string& id) {
  std::unique_lock lock(mutex_);
  auto node = entries_.extract(id);
  if (!node) return std::nullopt;
  unindex(node.mapped());
  return std::move(node.mapped());
}

bool EntryMap::contains(const std::string& id) const {
  std::shared_lock lock(mutex_);
  return entries_.contains(id);
}

void EntryMap::replace_with(EntryMap& other) {
  std::scoped_lock lock(mutex_, other.mutex_);
  entries_ = std::move(other.entries_);
  band_index_ = std::move(other.band_index_);
  other.entries_.clear();
  other.band_index_.clear();
}

std::vector<StoredEntry> EntryMap::list() const {
  std::shared_lock lock(mutex_);
  std::vector<StoredEntry> out;
  out.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) out.push_back(entry);
  return out;
}

std::uint64_t EntryMap::size() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

std::vector<StoredEntry> EntryMap::search_by_bands(const std::vector<std::string>& bands, std::uint64_t limit) const {
  std::shared_lock lock(mutex_);
  std::vector<const std::string*> ids;
  for (std::size_t i = 0; i < bands.size(); ++i) {
    auto it = band_index_.find(band_slot(i, bands[i]));
    if (it == band_index_.end()) continue;
    for (const std::string& id : it->second) ids.push_back(&id);
  }
  std::sort(ids.begin(), ids.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  ids.erase(std::unique(ids.begin(), ids.end(), [](const std::string* a, const std::string* b) { return *a == *b; }),
            ids.end());
  if (ids.size() > limit) ids.resize(static_cast<std::size_t>(limit));
  std::vector<StoredEntry> out;
  out.reserve(ids.size());
  for (const std::string* id : ids) out.push_back(entries_.find(*id)->second);
  return out;
}

std::vector<MemoryResult> EntryMap::rank(const std::optional<Json>& filter, std::uint64_t limit, ScoreFn score) const {
  std::shared_lock lock(mutex_);
  std::vector<const StoredEntry*> views;
  views.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) views.push_back(&entry);
  return rank_views(views, filter, limit, score);
}

std::string EntryMap::to_jsonl() const { return to_jsonl_with(nullptr, nullptr); }

std::string EntryMap::to_jsonl_with(const StoredEntry* entry, const std::string* removed_id) const {
  std::shared_lock lock(mutex_);
  std::string out;
  bool entry_written = entry == nullptr;
  for (const auto& [id, stored] : entries_) {
    if (removed_id && id == *removed_id) continue;
    if (!entry_written && entry->id <= id) {
      out += entry->to_json();
      out += '\n';
      entry_written = true;
      if (entry->id == id) continue;  // replaced
    }
    out += stored.to_json();
    out += '\n';
  }
  if (!entry_written) {
    out += entry->to_json();
    out += '\n';
  }
  return out;
}

}  // namespace travik::memory::backends

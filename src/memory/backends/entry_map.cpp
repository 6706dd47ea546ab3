#include "memory/backends/entry_map.h"

namespace travik::memory::backends {

bool EntryMap::put(StoredEntry entry) {
  std::unique_lock lock(mutex_);
  auto [it, inserted] = entries_.try_emplace(entry.id);
  it->second = std::move(entry);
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
  return std::move(node.mapped());
}

bool EntryMap::contains(const std::string& id) const {
  std::shared_lock lock(mutex_);
  return entries_.contains(id);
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
  std::vector<StoredEntry> out;
  for (const auto& [id, entry] : entries_) {
    if (out.size() >= limit) break;
    const std::size_t common = std::min(bands.size(), entry.bands.size());
    for (std::size_t i = 0; i < common; ++i) {
      if (bands[i] == entry.bands[i]) {
        out.push_back(entry);
        break;
      }
    }
  }
  return out;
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

// The process-wide intern table of event-type names.

#include "events/event_types.h"

#include <array>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/permanent_text.h"

namespace travik::events {

namespace {

// One part of the shared table, under its own reader-writer lock: open addressing over slots that keep each
// name's hash beside its text, so a look-up among many names reads one slot and the one text it matches,
// not a chain of nodes and their neighbours' keys (with a run of 100,000 distinct names each step's look-up
// is a cache miss per memory read).
class InternShard {
 public:
  // The interned copy of `name`, or an empty view with no data when it has none yet.
  std::string_view find(std::string_view name, std::size_t hash) const {
    std::shared_lock lock(mutex_);
    return find_locked(name, hash);
  }

  // Checking again under the exclusive lock keeps one copy per name even when two threads intern the same
  // new name at once.
  std::string_view find_or_insert(std::string_view name, std::size_t hash) {
    std::unique_lock lock(mutex_);
    if (auto found = find_locked(name, hash); found.data() != nullptr) return found;
    if ((count_ + 1) * 4 > slots_.size() * 3) grow();    // at most three slots in four taken
    const std::string_view text = permanent_copy(name);  // never freed: callers keep the text for good
    place(Slot{hash, text});
    ++count_;
    return text;
  }

 private:
  struct Slot {
    std::size_t hash = 0;
    std::string_view text;  // no data: an empty slot (an interned empty name still has its block)
  };

  // The slot index comes from the hash's bits above those that picked the shard.
  static std::size_t home(std::size_t hash, std::size_t mask) { return (hash >> 4) & mask; }

  std::string_view find_locked(std::string_view name, std::size_t hash) const {
    if (slots_.empty()) return {};
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t index = home(hash, mask);; index = (index + 1) & mask) {
      const Slot& slot = slots_[index];
      if (slot.text.data() == nullptr) return {};
      if (slot.hash == hash && slot.text == name) return slot.text;
    }
  }

  void place(Slot slot) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t index = home(slot.hash, mask);
    while (slots_[index].text.data() != nullptr) index = (index + 1) & mask;
    slots_[index] = slot;
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
    for (const Slot& slot : old) {
      if (slot.text.data() != nullptr) place(slot);
    }
  }

  mutable std::shared_mutex mutex_;
  std::vector<Slot> slots_;  // a power of two in size
  std::size_t count_ = 0;
};

constexpr std::size_t kShards = 16;

// Created on first use and never destroyed, so interned texts outlive every static destructor that
// might still hold one.
std::array<InternShard, kShards>& intern_table() {
  static auto* table = new std::array<InternShard, kShards>();
  return *table;
}

// Names this thread interned lately, one per slot by hash: a name made again and again (every event a step
// emits) is found without taking the shared table's lock, whose cache line all threads would write.
// Slots hold only interned texts, which live for good; the array needs no destructor at thread exit.
constexpr std::size_t kRecentSlots = 1024;
thread_local std::array<std::string_view, kRecentSlots> t_recent{};

}  // namespace

std::string_view intern_event_type(std::string_view name) {
  const std::size_t hash = std::hash<std::string_view>{}(name);
  auto& slot = t_recent[hash % kRecentSlots];
  if (slot.data() != nullptr && slot == name) return slot;
  auto& shard = intern_table()[hash % kShards];
  if (auto found = shard.find(name, hash); found.data() != nullptr) return slot = found;
  return slot = shard.find_or_insert(name, hash);
}

}  // namespace travik::events

// The process-wide intern table of event-type names.

#include "events/event_types.h"

#include <array>
#include <cstdint>
#include <cstring>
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

// Names this thread interned lately, in sets of eight by hash: a name made again and again (every event a
// step emits) is found without taking the shared table's lock, whose cache line all threads would write. A
// run's working set of a thousand names fits without pushing each other out; a full set gives up a way at
// random (a way picked by order would miss on every turn when more names than ways come round in a cycle).
// Ways hold only interned texts, which live for good; the table needs no destructor at thread exit.
class RecentNames {
 public:
  std::string_view find(std::string_view name, std::size_t hash) const {
    const Set& set = sets_[hash & (kSets - 1)];
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    for (std::size_t way = 0; way < kWays; ++way) {
      if (set.tag[way] == tag && set.size[way] == name.size() && set.text[way] != nullptr &&
          (name.empty() || std::memcmp(set.text[way], name.data(), name.size()) == 0))
        return {set.text[way], name.size()};
    }
    return {};
  }

  // `text` is the interned copy; names too long for a way's size field are not kept.
  void keep(std::string_view text, std::size_t hash) {
    if (text.size() > UINT32_MAX) return;
    Set& set = sets_[hash & (kSets - 1)];
    std::size_t way = 0;
    while (way < kWays && set.text[way] != nullptr) ++way;
    if (way == kWays) way = next_victim();
    set.tag[way] = static_cast<std::uint32_t>(hash >> 32);
    set.size[way] = static_cast<std::uint32_t>(text.size());
    set.text[way] = text.data();
  }

 private:
  static constexpr std::size_t kWays = 8;  // next_victim keeps three bits
  static constexpr std::size_t kSets = 256;

  // Tags and sizes share one cache line, the texts' addresses the next.
  struct alignas(64) Set {
    std::uint32_t tag[kWays];
    std::uint32_t size[kWays];
    const char* text[kWays];  // null: an empty way (an interned empty name still has its block)
  };

  // The top bits of a Fibonacci-hashed counter: spread like random picks, and the table starts all zero
  // (no per-thread image to copy).
  std::size_t next_victim() { return (++evictions_ * 0x9E3779B9u) >> 29; }

  std::array<Set, kSets> sets_{};
  std::uint32_t evictions_ = 0;
};

thread_local RecentNames t_recent;

}  // namespace

std::string_view intern_event_type(std::string_view name) {
  const std::size_t hash = std::hash<std::string_view>{}(name);
  if (auto found = t_recent.find(name, hash); found.data() != nullptr) return found;
  auto& shard = intern_table()[hash % kShards];
  auto found = shard.find(name, hash);
  if (found.data() == nullptr) found = shard.find_or_insert(name, hash);
  t_recent.keep(found, hash);
  return found;
}

}  // namespace travik::events

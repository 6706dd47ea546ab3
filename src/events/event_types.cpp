// The process-wide intern table of event-type names.

#include "events/event_types.h"

#include <array>
#include <functional>

#include "base/permanent_text.h"
#include "events/sharded_map_internal.h"

namespace travik::events {

namespace {

// Created on first use and never destroyed, so interned texts outlive every static destructor that
// might still hold one.
detail::ShardedMap<std::string_view>& intern_table() {
  static auto* table = new detail::ShardedMap<std::string_view>();
  return *table;
}

// Names this thread interned lately, one per slot by hash: a name made again and again (every event a step
// emits) is found without taking the shared table's lock, whose cache line all threads would write.
// Slots hold only interned texts, which live for good; the array needs no destructor at thread exit.
constexpr std::size_t kRecentSlots = 1024;
thread_local std::array<std::string_view, kRecentSlots> t_recent{};

}  // namespace

std::string_view intern_event_type(std::string_view name) {
  auto& slot = t_recent[std::hash<std::string_view>{}(name) % kRecentSlots];
  if (slot.data() != nullptr && slot == name) return slot;
  auto& table = intern_table();
  if (auto found = table.find(name)) return slot = *found;
  // Checking again under the exclusive lock keeps one copy per name even when two threads intern the
  // same new name at once.
  return slot = table.find_or_insert(name, [&] { return permanent_copy(name); });  // callers keep the text for good
}

}  // namespace travik::events

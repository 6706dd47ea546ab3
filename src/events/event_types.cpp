// The process-wide intern table of event-type names.

#include "events/event_types.h"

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

}  // namespace

std::string_view intern_event_type(std::string_view name) {
  auto& table = intern_table();
  if (auto found = table.find(name)) return *found;
  // Checking again under the exclusive lock keeps one copy per name even when two threads intern the
  // same new name at once.
  return table.find_or_insert(name, [&] { return permanent_copy(name); });  // callers keep the text for good
}

}  // namespace travik::events

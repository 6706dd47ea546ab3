#pragma once
// Interning of event-type names: routing compares names as texts that live as long as the process,
// so a name known only at run time (a DynamicEvent's, a name registered from Python) is interned
// once into a permanent copy. The table only grows; it is safe to use from any thread.

#include <string_view>

namespace travik::events {

// A text equal to `name` that stays valid until the process ends. The first call for a name makes
// its one permanent copy; later calls, from any thread, return that same copy without allocating.
std::string_view intern_event_type(std::string_view name);

}  // namespace travik::events

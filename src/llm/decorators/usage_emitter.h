#pragma once
// UsageEmitter: where the usage-recording decorators (usage_recording.h) send one UsageEvent per successful
// model call. What an emitter does with the event (drop it, add it to totals, hand it to a host-language
// callback) is its own business; it cannot fail the call.
//
// emit() is awaited on the task that made the model call, before the call's result is returned, so an
// emitter backed by foreign code (a Python method, possibly a coroutine) can wait for that code without
// blocking a runtime thread or holding any lock. Held as std::shared_ptr and called from many tasks at once:
// implementations must accept concurrent emits.

#include <asio/awaitable.hpp>

#include "events/usage_event.h"

namespace travik::llm::decorators {

class UsageEmitter {
 public:
  virtual ~UsageEmitter() = default;
  virtual asio::awaitable<void> emit(events::UsageEvent event) = 0;
};

// Drops every event.
class NoopUsageEmitter final : public UsageEmitter {
 public:
  asio::awaitable<void> emit(events::UsageEvent) override { co_return; }
};

}  // namespace travik::llm::decorators

#pragma once
// One subscription to a run's stream read by several readers in turn (every iterator a handler hands out):
// each next() gives the next event, going on past a notice of missed events, and nothing, for good, once the
// run's end marker or the channel's close is met.

#include <memory>
#include <optional>

#include "base/runtime/rw_lock.h"
#include "workflow/handler.h"

namespace travik::workflow {

class SharedEventStream {
 public:
  explicit SharedEventStream(std::optional<EventReceiver> receiver) : receiver_(std::move(receiver)) {}

  // Readers are served one at a time, in the order they asked.
  asio::awaitable<std::optional<StreamItem>> next();

 private:
  runtime::RwLock lock_;
  std::optional<EventReceiver> receiver_;
  bool ended_ = false;
};

}  // namespace travik::workflow

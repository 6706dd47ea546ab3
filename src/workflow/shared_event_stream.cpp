// Reading a shared subscription to a run's stream.
#include "workflow/shared_event_stream.h"

#include <variant>

namespace travik::workflow {

// Hands one subscription's events to its readers in turn. The write lock stays held while recv()
// waits, so readers cannot overtake each other, and a missing receiver ends the stream at once.
asio::awaitable<std::optional<StreamItem>> SharedEventStream::next() {
  auto guard = co_await lock_.write();
  while (!ended_ && receiver_) {
    auto item = co_await receiver_->recv();
    if (auto* event = std::get_if<StreamItem>(&item)) {
      if ((*event)->event_type() == kStreamEndEventType) break;
      co_return *event;
    }
    if (std::holds_alternative<runtime::Lagged>(item)) continue;
    break;
  }
  ended_ = true;
  co_return std::nullopt;
}

}  // namespace travik::workflow

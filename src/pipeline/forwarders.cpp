// The two event forwarders.
#include "pipeline/forwarders.h"

#include <variant>

#include "workflow/run_channels.h"
#include "workflow/usage_stream_event.h"

namespace travik::pipeline {

namespace {

// Serves both forwarders; the absence of a branch name selects the sequential behaviour.
// Parameters are taken by value because the coroutine suspends and must own what it uses
// afterwards.
asio::awaitable<ForwardedTotals> forward(std::string stage_name, std::optional<std::string> branch_name,
                                         workflow::EventReceiver events, PipelineEventSender sender) {
  ForwardedTotals totals;
  const bool stop_at_marker = !branch_name.has_value();
  for (;;) {
    auto item = co_await events.recv();
    if (std::holds_alternative<runtime::Closed>(item)) break;
    if (std::holds_alternative<runtime::Lagged>(item)) continue;  // go on with the oldest event still kept
    auto event = std::move(std::get<0>(item));
    // Tested before the send, so a sequential stage's marker ends the loop without reaching the
    // pipeline's channel. With a branch name it is sent on like other events.
    if (stop_at_marker && event->event_type() == workflow::kStreamEndEventType) break;
    // Read before the event is moved into the PipelineEvent below. Usage events are both counted
    // and forwarded.
    if (const auto* usage = events::event_cast<workflow::UsageStreamEvent>(*event)) {
      totals.usage = totals.usage.add(usage->usage.tokens);
      // A report without a cost still adds its tokens and leaves the cost sum unchanged.
      if (usage->usage.cost_usd) totals.cost_usd += *usage->usage.cost_usd;
    }
    sender.send(PipelineEvent{stage_name, branch_name, Uuid(), std::move(event)});
  }
  co_return totals;
}
}  // namespace

asio::awaitable<ForwardedTotals> forward_stage_events(std::string stage_name, workflow::EventReceiver events,
                                                      PipelineEventSender sender) {
  return forward(std::move(stage_name), std::nullopt, std::move(events), std::move(sender));
}

asio::awaitable<ForwardedTotals> forward_branch_events(std::string stage_name, std::string branch_name,
                                                       workflow::EventReceiver events, PipelineEventSender sender) {
  return forward(std::move(stage_name), std::move(branch_name), std::move(events), std::move(sender));
}

}  // namespace travik::pipeline

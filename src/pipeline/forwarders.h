#pragma once
// Stage event forwarding: one task per workflow run of a stage reads the run's stream, wraps each event
// as a PipelineEvent naming its stage (and branch), publishes it on the pipeline's channel, and adds up
// the usage and cost the run reports.

#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "base/runtime/broadcast.h"
#include "events/token_usage.h"
#include "pipeline/records.h"
#include "workflow/handler.h"

namespace travik::pipeline {

struct ForwardedTotals {
  events::TokenUsage usage;
  double cost_usd = 0.0;
};

using PipelineEventSender = runtime::BroadcastSender<PipelineEvent>;

// A sequential stage's forwarder: stops at the run's end marker, which it does not forward.
asio::awaitable<ForwardedTotals> forward_stage_events(std::string stage_name, workflow::EventReceiver events,
                                                      PipelineEventSender sender);
// A branch's forwarder: forwards the end marker too and ends when the run's stream closes.
asio::awaitable<ForwardedTotals> forward_branch_events(std::string stage_name, std::string branch_name,
                                                       workflow::EventReceiver events, PipelineEventSender sender);

}  // namespace travik::pipeline

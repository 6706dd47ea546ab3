// The run handler: control messages, the outcome, the paused snapshot, events and progress.
#include "pipeline/handler.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

namespace travik::pipeline {

// Parts sits behind a unique_ptr, so moving a handler leaves the old one with a null pointer,
// which its destructor tests.
PipelineHandler::PipelineHandler(Parts parts) : parts_(std::make_unique<Parts>(std::move(parts))) {}
PipelineHandler::PipelineHandler(PipelineHandler&&) noexcept = default;

PipelineHandler::~PipelineHandler() {
  // Dropping the handler of a running pipeline aborts the run.
  if (parts_) parts_->shared->inbox.push_control(PipelineControl::Abort);
}

Result<void, PipelineError> PipelineHandler::send(PipelineControl message) const {
  if (!parts_->shared->inbox.push_control(message)) return fail(PipelineError::channel_closed());
  return {};
}

Result<void, PipelineError> PipelineHandler::resume_in_place() const { return send(PipelineControl::Resume); }
Result<void, PipelineError> PipelineHandler::abort() const { return send(PipelineControl::Abort); }
Result<void, PipelineError> PipelineHandler::snapshot() const { return fail(PipelineError::channel_closed()); }

// Takes the handler by value, so it lives in the coroutine's frame: dropping the wait before the
// outcome arrives destroys the handler and thereby aborts the run.
asio::awaitable<Result<PipelineResult, PipelineError>> PipelineHandler::result(PipelineHandler handler) {
  if (!handler.parts_->result) co_return fail(PipelineError::channel_closed());
  auto outcome = co_await handler.parts_->result->recv();
  handler.parts_->result.reset();
  if (!outcome) co_return fail(PipelineError::channel_closed());
  co_return std::move(*outcome);
}

asio::awaitable<Result<PipelineSnapshot, PipelineError>> PipelineHandler::pause() {
  if (auto sent = send(PipelineControl::Pause); !sent) co_return fail(std::move(sent.error()));
  if (!parts_->snapshot) co_return fail(PipelineError::channel_closed());
  auto receiver = std::move(*parts_->snapshot);
  // The receiver is good for one snapshot. It is taken out before the wait, so a second pause()
  // gets ChannelClosed instead of sharing it.
  parts_->snapshot.reset();
  auto snapshot = co_await receiver.recv();
  if (!snapshot) co_return fail(PipelineError::channel_closed());
  co_return std::move(*snapshot);
}

PipelineEventReceiver PipelineHandler::stream_events() {
  if (parts_->initial_events) {
    auto first = std::move(*parts_->initial_events);
    // Cleared so that the early subscription is given out once; the next call subscribes anew.
    parts_->initial_events.reset();
    return first;
  }
  return PipelineEventReceiver(parts_->events);
}

std::pair<std::uint64_t, std::uint32_t> PipelineHandler::progress() const {
  return {parts_->shared->progress.load(std::memory_order_acquire), parts_->shared->total_stages};
}

PipelineProgress PipelineHandler::progress_report() const {
  auto [begun, total] = progress();
  return pipeline_progress(begun, total);
}

// For 3 begun stages of 4 this gives 75 percent. Without stages the division is skipped and
// percent stays 0.
PipelineProgress pipeline_progress(std::uint64_t begun, std::uint32_t total_stages) {
  PipelineProgress out;
  out.current_stage_index =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(begun, std::numeric_limits<std::uint32_t>::max()));
  out.total_stages = total_stages;
  if (total_stages != 0) {
    const auto percent =
        static_cast<float>(static_cast<double>(out.current_stage_index) / static_cast<double>(total_stages) * 100.0);
    // Holds the share at 100 should begun exceed the stage count.
    out.percent = std::min(percent, 100.0F);
  }
  return out;
}

}  // namespace travik::pipeline

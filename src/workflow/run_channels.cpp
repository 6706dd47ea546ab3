// Pushing into a run's inbox and publishing on its stream.
#include "workflow/run_channels.h"

#include <limits>
#include <utility>

#include "workflow/usage_stream_event.h"

namespace travik::workflow {

namespace {
// Queues events, step failures and control messages for a run's event loop, wakes that loop, and
// publishes stream items while adding up their usage. A push that queues something does so under
// mutex_, is refused once ended_ is set, and finishes in wake_locked. That either resumes the
// parked loop or, inside a ResumeHere scope of the same inbox, leaves the continuation to the
// scope's destructor.
thread_local LoopInbox::ResumeHere* t_resume_here = nullptr;
}  // namespace

LoopInbox::ResumeHere::ResumeHere(LoopInbox& inbox) noexcept
    : inbox_(&inbox), outer_(std::exchange(t_resume_here, this)) {}

LoopInbox::ResumeHere::~ResumeHere() {
  // Unlink first: the loop resumed next runs on this thread, and its pushes must not find a scope
  // that is being destroyed.
  t_resume_here = outer_;
  if (taken_) taken_->resume({});
}

// Call with mutex_ held. The done flag keeps one parked wait from being resumed twice, and the
// constant true lets a push return the call directly.
bool LoopInbox::wake_locked() {
  if (parked_ && !parked_->done) {
    parked_->done = true;
    auto* here = t_resume_here;
    // Only the innermost scope is looked at, and it takes one continuation at most; other wakes
    // use the plain resume below.
    if (here && here->inbox_ == this && !here->taken_) {
      parked_->resume_in_caller = true;
      here->taken_ = std::move(parked_);
      resumed_here_ = true;
      return true;
    }
    parked_->resume({});
  }
  parked_.reset();
  return true;
}

bool LoopInbox::push_event(BoxedEvent event, std::optional<std::string> source_step) {
  std::lock_guard lock(mutex_);
  if (ended_) return false;
  events_.push_back(QueuedEvent{std::move(event), std::move(source_step)});
  return wake_locked();
}

bool LoopInbox::push_outputs(std::vector<QueuedEvent>& envelopes, bool ends_step) {
  if (envelopes.empty() && !ends_step) return true;
  std::lock_guard lock(mutex_);
  // Counted down before the ended_ check, so a step that reports after the run's end still leaves
  // in_flight.
  if (ends_step) in_flight.fetch_sub(1, std::memory_order_acq_rel);
  if (ended_) return false;
  if (envelopes.empty()) return true;
  for (auto& envelope : envelopes) events_.push_back(std::move(envelope));
  // Must be set before wake_locked, which gives parked_ away.
  if (parked_) parked_->resume_after_waker = true;
  return wake_locked();
}

bool LoopInbox::ended() {
  std::lock_guard lock(mutex_);
  return ended_;
}

bool LoopInbox::push_failure(WorkflowError error, bool ends_step) {
  std::lock_guard lock(mutex_);
  if (ends_step) in_flight.fetch_sub(1, std::memory_order_acq_rel);
  if (ended_) return false;
  failures_.push_back(std::move(error));
  return wake_locked();
}

bool LoopInbox::push_control(WorkflowControl message) {
  std::lock_guard lock(mutex_);
  if (ended_) return false;
  controls_.push_back(std::move(message));
  return wake_locked();
}

WorkflowError LoopInbox::ended_error() {
  std::lock_guard lock(mutex_);
  if (end_error_) return *end_error_;
  return WorkflowError::other("the run has ended");
}

namespace {
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  // The sum is taken in 64 bits so it cannot wrap: 4294967290 + 10 gives 4294967300, which is cut
  // to 4294967295.
  const std::uint64_t sum = std::uint64_t{a} + b;
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(sum);
}
}  // namespace

void StreamSender::publish(StreamItem event) const {
  if (const auto* record = events::event_cast<UsageStreamEvent>(*event); record && usage_) {
    const auto& t = record->usage.tokens;
    // Totals are raised before the send below, so a subscriber that holds the event finds it
    // already counted.
    std::lock_guard lock(usage_->mutex);
    auto& u = usage_->usage;
    u.prompt_tokens = saturating_add(u.prompt_tokens, t.prompt_tokens);
    u.completion_tokens = saturating_add(u.completion_tokens, t.completion_tokens);
    u.total_tokens = saturating_add(u.total_tokens, t.total_tokens);
    u.reasoning_tokens = saturating_add(u.reasoning_tokens, t.reasoning_tokens);
    u.cached_input_tokens = saturating_add(u.cached_input_tokens, t.cached_input_tokens);
    u.audio_input_tokens = saturating_add(u.audio_input_tokens, t.audio_input_tokens);
    u.audio_output_tokens = saturating_add(u.audio_output_tokens, t.audio_output_tokens);
    if (record->usage.cost_usd) usage_->cost_total_usd += *record->usage.cost_usd;
  }
  sender_.send(std::move(event));
}

}  // namespace travik::workflow

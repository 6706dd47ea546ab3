// The control inbox shared by a run's executor and handler.
#include "pipeline/run_channels.h"

namespace travik::pipeline {

// Passes control messages and the stage-finished flag to a waiting executor, with all state under
// one mutex. Senders change the state and then call this helper, which needs the lock held and
// resumes the parked waiter at most once. The waiter then collects what arrived through the two
// take methods.
void RunInbox::wake_locked() {
  if (parked_ && !parked_->done) {
    parked_->done = true;
    parked_->resume({});
  }
  parked_.reset();
}

bool RunInbox::push_control(PipelineControl message) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  controls_.push_back(message);
  wake_locked();
  return true;
}

// Sets a flag, not a count: two calls before take_stage_finished() are seen as one.
void RunInbox::stage_finished() {
  std::lock_guard lock(mutex_);
  stage_finished_ = true;
  wake_locked();
}

std::optional<PipelineControl> RunInbox::try_take_control() {
  std::lock_guard lock(mutex_);
  if (controls_.empty()) return std::nullopt;
  auto message = controls_.front();
  controls_.pop_front();
  return message;
}

bool RunInbox::take_stage_finished() {
  std::lock_guard lock(mutex_);
  return std::exchange(stage_finished_, false);
}

// There is a single parked_ slot, so one coroutine at a time may wait.
asio::awaitable<void> RunInbox::wait() {
  // Named locals: g++ 12 can destroy a capturing lambda twice when it is a temporary inside a co_await.
  auto enqueue = [this](const runtime::detail::ParkedPtr& parked) {
    std::lock_guard lock(mutex_);
    // Checked under the lock the senders use, so a message pushed just before parking completes
    // the wait at once instead of being missed.
    if (!controls_.empty() || stage_finished_) {
      parked->done = true;
      parked->resume({});
      return;
    }
    parked_ = parked;
  };
  auto withdraw = [this](const runtime::detail::ParkedPtr& parked) {
    std::lock_guard lock(mutex_);
    // done settles the race between a wake-up and a withdrawal: whichever sets it first wins, and
    // false reports that the wake-up did.
    if (parked->done) return false;
    parked->done = true;
    parked_.reset();
    return true;
  };
  co_await runtime::detail::park(enqueue, withdraw);
}

// Drops the messages still queued as well, so try_take_control() finds nothing afterwards.
void RunInbox::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  controls_.clear();
}

}  // namespace travik::pipeline

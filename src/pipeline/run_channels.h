#pragma once
// What a run's executor and its handler share: the control inbox (Pause, Resume, Abort from the handler,
// and the wake-up of a finished stage), the progress counter and the stage count. No lock is held across
// a wait.

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "base/runtime/park.h"

namespace travik::pipeline {

enum class PipelineControl : std::uint8_t { Pause, Resume, Abort };

class RunInbox {
 public:
  // Queues a control message; false once the executor has ended (the channel is closed).
  bool push_control(PipelineControl message);
  // Marks the running stage as finished and wakes the executor.
  void stage_finished();

  std::optional<PipelineControl> try_take_control();
  // True once, after stage_finished().
  bool take_stage_finished();
  // Completes when a control message is pending or the running stage has finished.
  asio::awaitable<void> wait();
  // The executor has ended: later messages are refused.
  void close();

 private:
  void wake_locked();
  std::mutex mutex_;
  std::deque<PipelineControl> controls_;
  bool stage_finished_ = false;
  bool closed_ = false;
  runtime::detail::ParkedPtr parked_;
};

struct RunShared {
  RunInbox inbox;
  std::atomic<std::uint64_t> progress{0};  // one-based number of the stage that began last
  std::uint32_t total_stages = 0;
};

}  // namespace travik::pipeline

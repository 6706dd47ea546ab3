#pragma once
// PipelineHandler: the caller's link to one pipeline run. It awaits the outcome, pauses the run and
// receives its snapshot, sends resume and abort requests, subscribes to the run's events and reads its
// progress. Dropping the handler of a running pipeline aborts the run.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "base/runtime/broadcast.h"
#include "base/runtime/oneshot.h"
#include "pipeline/pipeline_error.h"
#include "pipeline/records.h"
#include "pipeline/run_channels.h"

namespace travik::pipeline {

using EventState = runtime::detail::BroadcastState<PipelineEvent>;
using PipelineEventReceiver = runtime::BroadcastReceiver<PipelineEvent>;

inline constexpr std::size_t kEventCapacity = 256;

// Where a run is: the one-based number of the stage that began last (held within the u32 range), the stage
// count, and that number as a share of the stages in percent, at most 100 (0 without stages).
struct PipelineProgress {
  std::uint32_t current_stage_index = 0;
  std::uint32_t total_stages = 0;
  float percent = 0.0F;
  friend bool operator==(const PipelineProgress&, const PipelineProgress&) = default;
};
PipelineProgress pipeline_progress(std::uint64_t begun, std::uint32_t total_stages);

class PipelineHandler {
 public:
  struct Parts {
    std::optional<runtime::OneShotReceiver<Result<PipelineResult, PipelineError>>> result;
    std::optional<runtime::OneShotReceiver<PipelineSnapshot>> snapshot;
    // The handler only subscribes: it holds no sender, so every stream ends once the run and its
    // forwarders have finished.
    std::shared_ptr<EventState> events;
    std::optional<PipelineEventReceiver> initial_events;  // subscribed before the run started
    std::shared_ptr<RunShared> shared;
    workflow::SharedRegistry session_refs;
  };
  explicit PipelineHandler(Parts parts);
  PipelineHandler(PipelineHandler&&) noexcept;
  PipelineHandler& operator=(PipelineHandler&&) = delete;
  ~PipelineHandler();

  // The run's outcome: its result, or the error that ended it (Paused, Aborted, Timeout, a stage's error),
  // or ChannelClosed when the executor ended without one.
  static asio::awaitable<Result<PipelineResult, PipelineError>> result(PipelineHandler handler);

  // Asks the run to pause and waits for its snapshot; the outcome then holds Paused. ChannelClosed when the
  // run ended before taking the request: the handler keeps its outcome, and result() still delivers it.
  // The handler must outlive the wait.
  asio::awaitable<Result<PipelineSnapshot, PipelineError>> pause();

  // Sends Resume (no effect on a running pipeline) or Abort; ChannelClosed once the run has ended.
  Result<void, PipelineError> resume_in_place() const;
  Result<void, PipelineError> abort() const;
  // Capturing a snapshot of a running pipeline is not supported: always ChannelClosed.
  Result<void, PipelineError> snapshot() const;

  // The run's events. The first call gets a subscription made before the run started (it sees every
  // event); each later call subscribes from that moment on.
  PipelineEventReceiver stream_events();

  // The one-based number of the stage that began last, and the stage count.
  std::pair<std::uint64_t, std::uint32_t> progress() const;
  PipelineProgress progress_report() const;
  const workflow::SharedRegistry& session_refs() const { return parts_->session_refs; }

 private:
  Result<void, PipelineError> send(PipelineControl message) const;
  std::unique_ptr<Parts> parts_;
};

}  // namespace travik::pipeline

#pragma once
// The channels of one run: the loop's inbox (event queue, step failures and control messages, read by the
// event loop alone), the run's event stream (a 256-slot broadcast that also keeps the usage totals), and
// the one-shot result and snapshot-reply channels.

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/runtime/broadcast.h"
#include "base/runtime/oneshot.h"
#include "events/builtin_events.h"
#include "events/token_usage.h"
#include "workflow/snapshot.h"
#include "workflow/workflow_error.h"

namespace travik::workflow {

using events::BoxedEvent;
using SnapshotReply = Result<WorkflowSnapshot, WorkflowError>;
// The terminal event that ended the run, or the error that ended it.
using RunEndReply = Result<BoxedEvent, WorkflowError>;

struct ControlPause {};
struct ControlResume {};
struct ControlSnapshot {
  std::shared_ptr<runtime::OneShotSender<SnapshotReply>> reply;
};
struct ControlAbort {};
struct ControlInputResponse {
  std::string request_id;
  BoxedJson response;
};
using WorkflowControl = std::variant<ControlPause, ControlResume, ControlSnapshot, ControlAbort, ControlInputResponse>;

// One entry of the run's event queue: the event and the name of the step (or other origin) that produced it.
// Nothing reads an id or a time stamp of a queued event, so none is drawn for it.
struct QueuedEvent {
  BoxedEvent event;
  std::optional<std::string> source_step;  // absent for a run's start event and for Context::send_event
};

// Everything the event loop reads. Producers never wait; once the loop has ended every push fails and
// what was still queued is dropped.
class LoopInbox {
 public:
  bool push_event(BoxedEvent event, std::optional<std::string> source_step = std::nullopt);
  // A finishing step task's outputs, in order, under one lock; the loop resumes on this worker once the
  // task's handler returns rather than waking another worker. With `ends_step` the step also stops counting as
  // in flight under the same lock, so a loop that has taken its outputs never finds it still running.
  bool push_outputs(std::vector<QueuedEvent>& envelopes, bool ends_step = false);
  bool push_failure(WorkflowError error, bool ends_step = false);
  bool push_control(WorkflowControl message);
  // Why a push failed once the loop has ended: the error the run ended with, or "the run has ended" when it
  // finished.
  WorkflowError ended_error();
  // Whether the loop has ended: a step that reports back after that settles nothing.
  bool ended();

  // Step tasks still running (dispatched and not yet ended).
  std::atomic<std::size_t> in_flight{0};

  // While it lives, a push of this thread that wakes the parked loop of `inbox` takes the loop's continuation
  // instead of posting it to the loop's home; the loop then goes on here, when the scope ends (no lock held),
  // until it next parks or hops home. For a thread that has just ended a handed-off step: the loop routes the
  // next event where the step ended instead of waking its home thread to do so.
  class ResumeHere {
   public:
    explicit ResumeHere(LoopInbox& inbox) noexcept;
    ~ResumeHere();
    ResumeHere(const ResumeHere&) = delete;
    ResumeHere& operator=(const ResumeHere&) = delete;

   private:
    friend class LoopInbox;
    LoopInbox* inbox_;
    ResumeHere* outer_;
    runtime::detail::ParkedPtr taken_;
  };

 private:
  friend class EventLoop;
  bool wake_locked();
  std::mutex mutex_;
  std::deque<QueuedEvent> events_;
  std::deque<WorkflowError> failures_;
  std::deque<WorkflowControl> controls_;
  std::optional<Result<events::InputResponseEvent, WorkflowError>> input_answer_;
  bool ended_ = false;
  std::optional<WorkflowError> end_error_;  // the run's own error, once it ended with one
  runtime::detail::ParkedPtr parked_;
  bool resumed_here_ = false;  // the parked loop was last taken by a ResumeHere: it goes on away from its home
};

using StreamItem = std::shared_ptr<const events::Event>;

// The type of the marker a run publishes last on its stream.
inline constexpr std::string_view kStreamEndEventType = "travik::StreamEnd";

struct UsageTotals {
  std::mutex mutex;
  events::TokenUsage usage;
  double cost_total_usd = 0.0;
};

// The publishing side of a run's stream. Usage events are counted here, as they are published, so the
// totals never depend on how fast a subscriber reads.
class StreamSender {
 public:
  StreamSender(runtime::BroadcastSender<StreamItem> sender, std::shared_ptr<UsageTotals> usage)
      : sender_(std::move(sender)), usage_(std::move(usage)) {}
  // A boxed event becomes shared here; one made with make_shared keeps its count beside it, so publishing it
  // allocates nothing more.
  void publish(StreamItem event) const;
  runtime::BroadcastReceiver<StreamItem> subscribe() const { return sender_.subscribe(); }

 private:
  runtime::BroadcastSender<StreamItem> sender_;
  std::shared_ptr<UsageTotals> usage_;
};

inline constexpr std::size_t kStreamCapacity = 256;

}  // namespace travik::workflow

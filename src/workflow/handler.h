#pragma once
// WorkflowHandler: the caller's link to one run. It awaits the outcome, streams what the run publishes,
// pauses, resumes, snapshots, answers input requests, aborts, and reads the run's usage totals. Dropping a
// handler of a running workflow aborts the run.

#include <memory>
#include <optional>

#include "base/runtime/runtime.h"
#include "workflow/run_channels.h"
#include "workflow/session_ref_registry.h"

namespace travik::workflow {

struct WorkflowResult {
  BoxedEvent event;
  SharedRegistry session_refs;
  events::TokenUsage usage_total;
  double cost_total_usd = 0.0;
};

using EventReceiver = runtime::BroadcastReceiver<StreamItem>;

class WorkflowHandler {
 public:
  struct Parts {
    runtime::OneShotReceiver<RunEndReply> outcome;
    StreamSender stream_sender;
    std::shared_ptr<LoopInbox> control;
    SharedRegistry session_refs;
    std::shared_ptr<UsageTotals> usage;
    std::shared_ptr<runtime::OneShotReceiver<bool>> loop_done;
    std::optional<EventReceiver> initial_stream;
  };
  explicit WorkflowHandler(Parts parts);
  WorkflowHandler(WorkflowHandler&&) noexcept;
  WorkflowHandler& operator=(WorkflowHandler&&) = delete;
  ~WorkflowHandler();

  // The run's terminal event with its registry and usage totals, or the error that ended it.
  static asio::awaitable<Result<WorkflowResult, WorkflowError>> result(WorkflowHandler handler);
  // The same without giving up the handle, so control messages and snapshots stay usable while the outcome
  // is awaited (a binding layer keeps the handle shared). Await it at most once per run.
  asio::awaitable<Result<WorkflowResult, WorkflowError>> await_result() const;
  // The pre-subscribed stream; absent once taken.
  std::optional<EventReceiver> stream_events();

  Result<void, WorkflowError> pause() const;
  Result<void, WorkflowError> resume_in_place() const;
  Result<void, WorkflowError> abort() const;
  Result<void, WorkflowError> respond_to_input(std::string request_id, Json response) const;
  asio::awaitable<Result<WorkflowSnapshot, WorkflowError>> snapshot() const;

  events::TokenUsage usage_total() const;
  double cost_total_usd() const;
  const SharedRegistry& session_refs() const { return parts_->session_refs; }

 private:
  Result<void, WorkflowError> send(WorkflowControl message) const;
  std::unique_ptr<Parts> parts_;
};

}  // namespace travik::workflow

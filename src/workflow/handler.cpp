// The run handler: control messages, the result, the stream and the usage totals.
#include "workflow/handler.h"

#include <nlohmann/json.hpp>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

namespace travik::workflow {

// Gives the caller its end of a run: requests go out as control messages through one inbox, and
// the outcome comes back on a one-shot channel. The result methods wait for the outcome, then for
// the loop's end, and only then gather the registry and totals. The usage totals are shared with
// the run, so they are read under their mutex. Moving a handler leaves it without parts, and only
// the destructor and stream_events accept that state.
WorkflowHandler::WorkflowHandler(Parts parts) : parts_(std::make_unique<Parts>(std::move(parts))) {}
WorkflowHandler::WorkflowHandler(WorkflowHandler&&) noexcept = default;

WorkflowHandler::~WorkflowHandler() {
  // Dropping the handler of a running workflow aborts the run.
  if (parts_) parts_->control->push_control(ControlAbort{});
}

// A refused push means the run no longer takes control messages, and the inbox supplies the error
// that says so.
Result<void, WorkflowError> WorkflowHandler::send(WorkflowControl message) const {
  if (!parts_->control->push_control(std::move(message))) return fail(parts_->control->ended_error());
  return {};
}

Result<void, WorkflowError> WorkflowHandler::pause() const { return send(ControlPause{}); }
Result<void, WorkflowError> WorkflowHandler::resume_in_place() const { return send(ControlResume{}); }
Result<void, WorkflowError> WorkflowHandler::abort() const { return send(ControlAbort{}); }
Result<void, WorkflowError> WorkflowHandler::respond_to_input(std::string request_id, Json response) const {
  return send(ControlInputResponse{std::move(request_id), std::move(response)});
}

// The reply sender travels inside the control message and the answer is awaited here. The handler
// must stay alive until then, because parts_ is read again if no reply comes.
asio::awaitable<Result<WorkflowSnapshot, WorkflowError>> WorkflowHandler::snapshot() const {
  auto [tx, rx] = runtime::make_oneshot<SnapshotReply>();
  auto sent = send(ControlSnapshot{std::make_shared<runtime::OneShotSender<SnapshotReply>>(std::move(tx))});
  if (!sent) co_return fail(std::move(sent.error()));
  auto reply = co_await rx.recv();
  // The loop ended before it answered.
  if (!reply) co_return fail(parts_->control->ended_error());
  co_return std::move(*reply);
}

// The exchange leaves nullopt behind, so a second call gets nothing.
std::optional<EventReceiver> WorkflowHandler::stream_events() {
  if (!parts_) return std::nullopt;
  return std::exchange(parts_->initial_stream, std::nullopt);
}

events::TokenUsage WorkflowHandler::usage_total() const {
  std::lock_guard lock(parts_->usage->mutex);
  return parts_->usage->usage;
}

double WorkflowHandler::cost_total_usd() const {
  std::lock_guard lock(parts_->usage->mutex);
  return parts_->usage->cost_total_usd;
}

asio::awaitable<Result<WorkflowResult, WorkflowError>> WorkflowHandler::await_result() const {
  auto outcome = co_await parts_->outcome.recv();
  if (!outcome) co_return fail(WorkflowError::channel_closed());
  // A failed run returns here without waiting for the loop's end or reading totals.
  if (!*outcome) co_return fail(std::move(outcome->error()));
  (void)co_await parts_->loop_done->recv();
  WorkflowResult result;
  result.event = std::move(**outcome);
  result.session_refs = parts_->session_refs;
  result.usage_total = usage_total();
  result.cost_total_usd = cost_total_usd();
  co_return result;
}

// Takes the handler by value, so the coroutine owns it: destroying the coroutine before the
// outcome arrives also destroys the handler, which sends an abort.
asio::awaitable<Result<WorkflowResult, WorkflowError>> WorkflowHandler::result(WorkflowHandler handler) {
  auto outcome = co_await handler.parts_->outcome.recv();
  if (!outcome) co_return fail(WorkflowError::channel_closed());
  if (!*outcome) co_return fail(std::move(outcome->error()));
  // The loop has sent its outcome; its task ends right after publishing the end marker.
  (void)co_await handler.parts_->loop_done->recv();
  WorkflowResult result;
  result.event = std::move(**outcome);
  result.session_refs = handler.parts_->session_refs;
  result.usage_total = handler.usage_total();
  result.cost_total_usd = handler.cost_total_usd();
  co_return result;
}

}  // namespace travik::workflow

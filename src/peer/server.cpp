// The handlers of the peer service: decoding and version checks, sub-workflow runs with their bounded wait,
// and the session-reference lookups.
#include "peer/server.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/debug_text.h"
#include "base/diag/diagnostics.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "peer/envelope.h"
#include "workflow/step_registry.h"

namespace travik::peer {
namespace {

constexpr std::string_view kServerTarget = "travik_peer::server";

PeerStatus status(StatusCode code, std::string message) { return PeerStatus{code, std::move(message)}; }

// A payload that does not decode is the caller's mistake, hence INVALID_ARGUMENT; a reply that
// does not encode is reported as INTERNAL.
PeerStatus decode_failed(PeerCodecError kind) {
  return status(StatusCode::INVALID_ARGUMENT, fmt::format("postcard decode failed: {}", codec_error_text(kind)));
}

template <class Record>
HandlerResult encode_reply(const Record& reply) {
  auto bytes = encode_envelope(reply);
  if (!bytes)
    return fail(
        status(StatusCode::INTERNAL, fmt::format("postcard encode failed: {}", codec_error_text(bytes.error()))));
  return std::move(*bytes);
}

// A reply that reports a failed or timed-out run.
HandlerResult error_reply(std::string error) {
  // The call itself succeeds: the failure travels inside an ordinary encoded envelope, not as a
  // gRPC status.
  SubWorkflowResponse reply;
  reply.error = std::move(error);
  return encode_reply(reply);
}

std::uint64_t now_epoch_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // time; it is reported as 0.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

using EngineRunResult = Result<RunOutcome, EngineFailure>;

// The run's outcome, or nullopt when `timeout_secs` passed first (the run is then left to be aborted).
asio::awaitable<std::optional<EngineRunResult>> await_outcome(WorkflowRun& run,
                                                              std::optional<std::uint64_t> timeout_secs) {
  using namespace asio::experimental::awaitable_operators;
  // Beyond this a deadline cannot be represented on the steady clock: no bound.
  constexpr std::uint64_t kMaxSeconds = 100ull * 365 * 24 * 3600;
  // Without a timeout, or with one above 3,153,600,000 seconds (100 years of 365 days), the run is
  // awaited directly and nullopt is never returned.
  if (!timeout_secs || *timeout_secs > kMaxSeconds) co_return co_await run.result();
  // A timeout of 0 gives a timer that has already expired, so only an outcome that is ready at
  // once is returned.
  asio::steady_timer deadline(co_await asio::this_coro::executor, std::chrono::seconds(*timeout_secs));
  // The run's branch is started first, so an outcome that is already there wins over an expired timer.
  auto first = co_await (run.result() || deadline.async_wait(asio::use_awaitable));
  // The `||` cancels the losing branch and waits for it to end, so a run that is slow to react to
  // cancellation also delays the timeout. Index 0 is the run's branch, index 1 the timer's.
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return std::nullopt;
}

}  // namespace

// Refusals before the run starts are gRPC statuses; once it has started, a failure or timeout of
// the run becomes a reply with `error`. `server` is held by reference across the awaits, so it
// must outlive the call, while the payload is the coroutine's own copy.
asio::awaitable<HandlerResult> invoke_sub_workflow(const TravikPeerServer& server, std::string payload) {
  auto request = decode_envelope<SubWorkflowRequest>(payload);
  if (!request) co_return fail(decode_failed(request.error()));
  if (auto version = check_envelope_version(request->envelope_version); !version)
    co_return fail(status(StatusCode::FAILED_PRECONDITION, version.error()));
  TRAVIK_DEBUG(kServerTarget, "received invoke_sub_workflow", diag::field("workflow", request->workflow_name),
               diag::display("steps", debug_quoted_list(request->step_ids)));

  // Checked before building so that an unknown id gets NOT_FOUND with its name, not the INTERNAL
  // of a failed build. An empty list passes this loop and is left for build() to refuse.
  for (const auto& step_id : request->step_ids) {
    if (!workflow::lookup_step_builder(step_id)) {
      TRAVIK_WARN(kServerTarget, "unknown step in invoke_sub_workflow", diag::field("step_id", step_id));
      co_return fail(status(StatusCode::NOT_FOUND, fmt::format("unknown step id `{}`", step_id)));
    }
  }

  auto built = server.invoker().build(request->workflow_name, request->step_ids);
  if (!built)
    co_return fail(status(StatusCode::INTERNAL, fmt::format("workflow build failed: {}", built.error().text)));

  // Parsed after the build, so a request with both an unbuildable workflow and malformed input is
  // answered with the build failure.
  Json input;
  if (auto parsed = json::parse_json(request->input_json, input); !parsed)
    co_return fail(
        status(StatusCode::INVALID_ARGUMENT, fmt::format("invalid input JSON: {}", parsed.error().display())));

  // The run writes into the server's own store, so its objects stay available to later deref and
  // release calls after the run is gone.
  auto run = (*built)->start(BoxedJson(std::move(input)), server.session_refs());
  if (!run) co_return fail(status(StatusCode::INTERNAL, fmt::format("workflow run failed: {}", run.error().text)));

  auto outcome = co_await await_outcome(**run, request->timeout_secs);
  run->reset();  // aborts the run when the deadline passed first
  // An empty outcome arises only when the deadline passed, which needs a timeout, so the
  // dereference holds a value; 5 gives "workflow timed out after 5s".
  if (!outcome) co_return error_reply(fmt::format("workflow timed out after {}s", *request->timeout_secs));
  // Two layers: the optional tells whether the run ended in time, the Result inside it whether it
  // succeeded. The debug form goes to the log and the display text to the caller.
  if (!*outcome) {
    TRAVIK_ERROR(kServerTarget, "workflow execution error", diag::display("e", (*outcome).error().debug));
    co_return error_reply(fmt::format("workflow error: {}", (*outcome).error().text));
  }

  SubWorkflowResponse reply;
  const RunOutcome& done = **outcome;
  // A run that ended on another terminal event has no result; result_json then keeps its default,
  // and the reply still lists the created objects.
  if (done.result) {
    try {
      reply.result_json = json::write_json_text(done.result->get());
    } catch (const std::exception& e) {
      co_return fail(status(StatusCode::INTERNAL, fmt::format("response encoding failed: {}", e.what())));
    }
  }
  // Only the objects this run created are named: a caller never learns the keys of other callers' objects.
  std::uint64_t stamp = now_epoch_ms();
  for (const auto& key : done.created_refs) {
    // Another call may release an object between the end of the run and this lookup, so each key
    // is looked up again. The stamp is read once, giving all descriptors of a reply the same time.
    auto value = co_await server.session_refs()->get(key);
    if (!value) continue;  // already released
    reply.remote_refs.insert_or_assign(key, PeerRemoteRefDescriptor{server.node_id(), value->type_tag(), stamp});
  }
  TRAVIK_DEBUG(kServerTarget, "invoke_sub_workflow completed", diag::field("workflow", request->workflow_name),
               diag::field("refs", reply.remote_refs.size()));
  co_return encode_reply(reply);
}

asio::awaitable<HandlerResult> deref_session_ref(const TravikPeerServer& server, std::string payload) {
  auto request = decode_envelope<DerefRequest>(payload);
  if (!request) co_return fail(decode_failed(request.error()));
  if (auto version = check_envelope_version(request->envelope_version); !version)
    co_return fail(status(StatusCode::FAILED_PRECONDITION, version.error()));
  // Refers into `request`, which lives in the coroutine frame and so stays valid across the await.
  const Uuid& key = request->ref_uuid;
  TRAVIK_DEBUG(kServerTarget, "received deref_session_ref", diag::display("key", registry_key_debug(key)));
  auto value = co_await server.session_refs()->get(key);
  if (!value) co_return fail(status(StatusCode::NOT_FOUND, fmt::format("session ref {} not found", key.to_string())));
  // `value` shares ownership, so a release arriving during serialization removes the entry but
  // leaves this object alive. The entry itself stays in the store, and the same key can be fetched
  // again.
  auto bytes = value->serialize();  // outside every lock of the store
  if (!bytes)
    co_return fail(status(StatusCode::INTERNAL,
                          fmt::format("serialization of session ref {} failed: {}", key.to_string(), bytes.error())));
  co_return encode_reply(DerefResponse{ENVELOPE_VERSION, std::move(*bytes)});
}

asio::awaitable<HandlerResult> release_session_ref(const TravikPeerServer& server, std::string payload) {
  auto request = decode_envelope<ReleaseRequest>(payload);
  if (!request) co_return fail(decode_failed(request.error()));
  if (auto version = check_envelope_version(request->envelope_version); !version)
    co_return fail(status(StatusCode::FAILED_PRECONDITION, version.error()));
  TRAVIK_DEBUG(kServerTarget, "received release_session_ref",
               diag::display("key", registry_key_debug(request->ref_uuid)));
  // An absent key is no error: the first release of a key answers true, a repeated one false, both
  // as normal replies. The store's handle is dropped at the end of this statement, outside its
  // lock.
  bool released = co_await server.session_refs()->remove(request->ref_uuid) != nullptr;
  co_return encode_reply(ReleaseResponse{ENVELOPE_VERSION, released});
}

PeerStatus stream_sub_workflow_events_status() {
  return status(StatusCode::UNIMPLEMENTED, "StreamSubWorkflowEvents is not yet implemented (Phase 12.8)");
}

}  // namespace travik::peer

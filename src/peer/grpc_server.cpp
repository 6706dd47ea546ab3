// Serving the peer service through the gRPC transport: the handlers of server.h, the token check and the
// run's cancellation, behind the transport's PeerHandlers.
#include "peer/grpc_server.h"

#include <fmt/format.h>

#include <functional>
#include <utility>

#include "base/runtime/runtime.h"
#include "net/grpc/grpc_library.h"
#include "peer/peer_token.h"

namespace travik::peer {
namespace {

using net::grpc::CallResult;
using net::grpc::PeerMethod;

// Puts both outcomes into the transport's single form. The handler's status codes are cast
// straight to gRPC numbers, so the enum's values must stay equal to gRPC's; 0 marks success, with
// the reply bytes as the text.
CallResult to_call_result(HandlerResult result) {
  if (!result) return CallResult{static_cast<int>(result.error().code), std::move(result.error().message)};
  return CallResult{0, std::move(*result)};
}

// Adapts the transport's callbacks to the peer handlers. The token is fixed at construction, and
// the server is held by shared pointer because runs started here can hold it too.
class Handlers final : public net::grpc::PeerHandlers {
 public:
  Handlers(std::shared_ptr<TravikPeerServer> server, std::optional<std::string> token)
      : server_(std::move(server)), token_(std::move(token)) {}

  // An empty result lets the call through. Without a configured token every call passes, whatever
  // header it carries; with one, a missing header is refused just like a wrong one.
  std::optional<CallResult> refuse(std::optional<std::string_view> authorization) const override {
    if (!token_ || (authorization && bearer_matches(*authorization, *token_))) return std::nullopt;
    return CallResult{static_cast<int>(StatusCode::UNAUTHENTICATED), std::string(kUnauthenticatedMessage)};
  }

  // On gRPC's own callback threads, never a worker: the lookup runs on the pool while the thread waits for it.
  CallResult answer(PeerMethod method, std::string_view payload) override {
    switch (method) {
      case PeerMethod::DerefSessionRef:
        // The payload arrives as a view, so it is copied into a string that the handler owns.
        return to_call_result(runtime::block_on(deref_session_ref(*server_, std::string(payload))));
      case PeerMethod::ReleaseSessionRef:
        return to_call_result(runtime::block_on(release_session_ref(*server_, std::string(payload))));
      // Answered with a fixed status, without reading the payload or starting a task.
      case PeerMethod::StreamSubWorkflowEvents: {
        PeerStatus status = stream_sub_workflow_events_status();
        return CallResult{static_cast<int>(status.code), std::move(status.message)};
      }
      case PeerMethod::InvokeSubWorkflow: break;  // started with start_invoke
    }
    // Reached when an invoke call comes in through answer() instead of start_invoke(), or when the
    // method is not one of the cases.
    return CallResult{static_cast<int>(StatusCode::INTERNAL), "unexpected method"};
  }

  // The run is a task on the runtime; cancelling the call cancels the task, which drops the run and so aborts it.
  std::function<void()> start_invoke(std::string payload, std::function<void(CallResult)> done) override {
    auto task = invoke_sub_workflow(*server_, std::move(payload));
    // The completion callback keeps a reference to the server, since the task works on `*server_`;
    // the server thus lives until the run has reported, even if this object is gone.
    runtime::TaskHandle handle = runtime::spawn(
        std::move(task), [server = server_, done = std::move(done)](runtime::Outcome<HandlerResult> outcome) {
          // An empty outcome means the task ended without a handler result. Either branch calls
          // `done` exactly once, so the transport gets one answer for each run.
          if (!outcome) done(CallResult{1, "call cancelled"});  // CANCELLED
          else done(to_call_result(std::move(*outcome)));
        });
    return [handle = std::move(handle)] { handle.cancel(); };
  }

 private:
  std::shared_ptr<TravikPeerServer> server_;
  std::optional<std::string> token_;
};

// Puts the transport's server behind the public interface and owns it, so destroying this object
// destroys the transport's server too.
class LoadedPeerServer final : public RunningPeerServer {
 public:
  explicit LoadedPeerServer(std::unique_ptr<net::grpc::PeerServer> server) : server_(std::move(server)) {}

  int port() const override { return server_->port(); }
  void shutdown() override { server_->shutdown(); }

 private:
  std::unique_ptr<net::grpc::PeerServer> server_;
};

}  // namespace

// The token is resolved once, before serving starts, and stays the same for the life of the
// server.
PeerResult<std::unique_ptr<RunningPeerServer>> serve_peer(std::shared_ptr<TravikPeerServer> server,
                                                          const std::string& address) {
  return serve_peer(std::move(server), address, PeerServeOptions{resolve_peer_token()});
}

PeerResult<std::unique_ptr<RunningPeerServer>> serve_peer(std::shared_ptr<TravikPeerServer> server,
                                                          const std::string& address, PeerServeOptions options) {
  auto transport = net::grpc::grpc_transport();
  if (!transport) return fail(PeerError::transport(transport.error()));
  // The handlers are complete before the transport binds, because calls may arrive as soon as it
  // listens.
  auto handlers = std::make_shared<Handlers>(std::move(server), std::move(options.token));
  auto running = (*transport)->serve_peer(std::move(handlers), address);
  // The transport signals failure with an empty pointer and no reason, so the error can name only
  // the address.
  if (!running) return fail(PeerError::transport(fmt::format("cannot serve on {}", address)));
  return std::unique_ptr<RunningPeerServer>(new LoadedPeerServer(std::move(running)));
}

}  // namespace travik::peer

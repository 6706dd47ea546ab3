// The gRPC binding of the peer service: callback handlers that check the token, hand the payload to the
// handlers of server.h on the runtime and finish with their reply or status.
#include "peer/grpc_server.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <mutex>

#include "base/runtime/runtime.h"
#include "peer/peer_token.h"
#include "travik/peer/v1/peer.grpc.pb.h"

namespace travik::peer {
namespace {

namespace pb = ::travik::peer::v1;

grpc::Status to_grpc(const PeerStatus& status) {
  return grpc::Status(static_cast<grpc::StatusCode>(status.code), status.message);
}

// One InvokeSubWorkflow call. The run is a task on the runtime; when the call is cancelled (the caller went
// away, or the server is shutting down) the task is cancelled too, which drops the run and so aborts it.
class InvokeReactor final : public grpc::ServerUnaryReactor {
 public:
  InvokeReactor(std::shared_ptr<TravikPeerServer> server, std::string payload, pb::PostcardResponse* response) {
    auto task = invoke_sub_workflow(*server, std::move(payload));
    std::lock_guard guard(lock_);
    handle_ = runtime::spawn(std::move(task), [this, server, response](runtime::Outcome<HandlerResult> outcome) {
      { std::lock_guard constructed(lock_); }  // a fast task waits until the constructor has stored its handle
      if (!outcome) {
        Finish(grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled"));
        return;
      }
      if (!*outcome) {
        Finish(grpc::Status(static_cast<grpc::StatusCode>(outcome->error().code), outcome->error().message));
        return;
      }
      response->set_postcard_payload(std::move(**outcome));
      Finish(grpc::Status::OK);
    });
  }

  void OnCancel() override {
    std::lock_guard guard(lock_);
    handle_.cancel();
  }
  void OnDone() override { delete this; }

 private:
  std::mutex lock_;
  runtime::TaskHandle handle_;
};

class PeerService final : public pb::TravikPeer::CallbackService {
 public:
  PeerService(std::shared_ptr<TravikPeerServer> server, std::optional<std::string> token)
      : server_(std::move(server)), token_(std::move(token)) {}

  grpc::ServerUnaryReactor* InvokeSubWorkflow(grpc::CallbackServerContext* context, const pb::PostcardRequest* request,
                                              pb::PostcardResponse* response) override {
    if (!authorized(*context)) {
      auto* reactor = context->DefaultReactor();
      reactor->Finish(unauthenticated());
      return reactor;
    }
    return new InvokeReactor(server_, request->postcard_payload(), response);
  }

  grpc::ServerWriteReactor<pb::PostcardResponse>* StreamSubWorkflowEvents(grpc::CallbackServerContext* context,
                                                                          const pb::PostcardRequest*) override {
    class Refusal final : public grpc::ServerWriteReactor<pb::PostcardResponse> {
     public:
      explicit Refusal(grpc::Status status) { Finish(std::move(status)); }
      void OnDone() override { delete this; }
    };
    if (!authorized(*context)) return new Refusal(unauthenticated());
    return new Refusal(to_grpc(stream_sub_workflow_events_status()));
  }

  grpc::ServerUnaryReactor* DerefSessionRef(grpc::CallbackServerContext* context, const pb::PostcardRequest* request,
                                            pb::PostcardResponse* response) override {
    auto* reactor = context->DefaultReactor();
    if (!authorized(*context)) reactor->Finish(unauthenticated());
    else finish(reactor, response, deref_session_ref(*server_, request->postcard_payload()));
    return reactor;
  }

  grpc::ServerUnaryReactor* ReleaseSessionRef(grpc::CallbackServerContext* context, const pb::PostcardRequest* request,
                                              pb::PostcardResponse* response) override {
    auto* reactor = context->DefaultReactor();
    if (!authorized(*context)) reactor->Finish(unauthenticated());
    else finish(reactor, response, release_session_ref(*server_, request->postcard_payload()));
    return reactor;
  }

 private:
  static void finish(grpc::ServerUnaryReactor* reactor, pb::PostcardResponse* response, HandlerResult result) {
    if (!result) {
      reactor->Finish(to_grpc(result.error()));
      return;
    }
    response->set_postcard_payload(std::move(*result));
    reactor->Finish(grpc::Status::OK);
  }

  static grpc::Status unauthenticated() {
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, std::string(kUnauthenticatedMessage));
  }

  bool authorized(const grpc::CallbackServerContext& context) const {
    if (!token_) return true;
    const auto& metadata = context.client_metadata();
    auto found = metadata.find("authorization");
    if (found == metadata.end()) return false;
    return bearer_matches(std::string_view(found->second.data(), found->second.size()), *token_);
  }

  std::shared_ptr<TravikPeerServer> server_;
  std::optional<std::string> token_;
};

class GrpcPeerServer final : public RunningPeerServer {
 public:
  GrpcPeerServer(std::unique_ptr<PeerService> service, std::unique_ptr<grpc::Server> server, int port)
      : service_(std::move(service)), server_(std::move(server)), port_(port) {}
  ~GrpcPeerServer() override { shutdown(); }

  int port() const override { return port_; }
  void shutdown() override {
    if (stopped_) return;
    stopped_ = true;
    // Calls still running past the grace period are cancelled.
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
    server_->Wait();
  }

 private:
  std::unique_ptr<PeerService> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_;
  bool stopped_ = false;
};

}  // namespace

PeerResult<std::unique_ptr<RunningPeerServer>> serve_peer(std::shared_ptr<TravikPeerServer> server,
                                                          const std::string& address) {
  return serve_peer(std::move(server), address, PeerServeOptions{resolve_peer_token()});
}

PeerResult<std::unique_ptr<RunningPeerServer>> serve_peer(std::shared_ptr<TravikPeerServer> server,
                                                          const std::string& address, PeerServeOptions options) {
  auto service = std::make_unique<PeerService>(std::move(server), std::move(options.token));
  grpc::ServerBuilder builder;
  // A port already in use is an error, not a port shared with another server.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int port = 0;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(service.get());
  std::unique_ptr<grpc::Server> running = builder.BuildAndStart();
  if (!running || port == 0) return fail(PeerError::transport(fmt::format("cannot serve on {}", address)));
  return std::unique_ptr<RunningPeerServer>(new GrpcPeerServer(std::move(service), std::move(running), port));
}

}  // namespace travik::peer

// Serving the peer service with gRPC's callback API: each handler asks the core's PeerHandlers and finishes
// with their reply or status.
#include <grpcpp/grpcpp.h>

#include <mutex>

#include "net/grpc/library/library.h"
#include "travik/peer/v1/peer.grpc.pb.h"

namespace travik::net::grpc {
namespace {

namespace pb = ::travik::peer::v1;

::grpc::Status to_status(const CallResult& result) {
  return ::grpc::Status(static_cast<::grpc::StatusCode>(result.code), result.text);
}

void finish(::grpc::ServerUnaryReactor* reactor, pb::PostcardResponse* response, CallResult result) {
  if (result.code != 0) {
    reactor->Finish(to_status(result));
    return;
  }
  response->set_postcard_payload(std::move(result.text));
  reactor->Finish(::grpc::Status::OK);
}

// One InvokeSubWorkflow call. When the call is cancelled (the caller went away, or the server is shutting
// down) the run is cancelled too.
class InvokeReactor final : public ::grpc::ServerUnaryReactor {
 public:
  InvokeReactor(PeerHandlers& handlers, std::string payload, pb::PostcardResponse* response) {
    std::lock_guard guard(lock_);
    cancel_ = handlers.start_invoke(std::move(payload), [this, response](CallResult result) {
      { std::lock_guard constructed(lock_); }  // a fast run waits until the constructor has stored its cancel
      finish(this, response, std::move(result));
    });
  }

  void OnCancel() override {
    std::lock_guard guard(lock_);
    if (cancel_) cancel_();
  }
  void OnDone() override { delete this; }

 private:
  std::mutex lock_;
  std::function<void()> cancel_;
};

class PeerService final : public pb::TravikPeer::CallbackService {
 public:
  explicit PeerService(std::shared_ptr<PeerHandlers> handlers) : handlers_(std::move(handlers)) {}

  ::grpc::ServerUnaryReactor* InvokeSubWorkflow(::grpc::CallbackServerContext* context,
                                                const pb::PostcardRequest* request,
                                                pb::PostcardResponse* response) override {
    if (auto refusal = refuse(*context)) {
      auto* reactor = context->DefaultReactor();
      reactor->Finish(to_status(*refusal));
      return reactor;
    }
    return new InvokeReactor(*handlers_, request->postcard_payload(), response);
  }

  ::grpc::ServerWriteReactor<pb::PostcardResponse>* StreamSubWorkflowEvents(
      ::grpc::CallbackServerContext* context, const pb::PostcardRequest* request) override {
    class Refusal final : public ::grpc::ServerWriteReactor<pb::PostcardResponse> {
     public:
      explicit Refusal(::grpc::Status status) { Finish(std::move(status)); }
      void OnDone() override { delete this; }
    };
    if (auto refusal = refuse(*context)) return new Refusal(to_status(*refusal));
    return new Refusal(to_status(handlers_->answer(PeerMethod::StreamSubWorkflowEvents, request->postcard_payload())));
  }

  ::grpc::ServerUnaryReactor* DerefSessionRef(::grpc::CallbackServerContext* context,
                                              const pb::PostcardRequest* request,
                                              pb::PostcardResponse* response) override {
    return answer(PeerMethod::DerefSessionRef, context, request, response);
  }

  ::grpc::ServerUnaryReactor* ReleaseSessionRef(::grpc::CallbackServerContext* context,
                                                const pb::PostcardRequest* request,
                                                pb::PostcardResponse* response) override {
    return answer(PeerMethod::ReleaseSessionRef, context, request, response);
  }

 private:
  ::grpc::ServerUnaryReactor* answer(PeerMethod method, ::grpc::CallbackServerContext* context,
                                     const pb::PostcardRequest* request, pb::PostcardResponse* response) {
    auto* reactor = context->DefaultReactor();
    if (auto refusal = refuse(*context)) reactor->Finish(to_status(*refusal));
    else finish(reactor, response, handlers_->answer(method, request->postcard_payload()));
    return reactor;
  }

  std::optional<CallResult> refuse(const ::grpc::CallbackServerContext& context) const {
    const auto& metadata = context.client_metadata();
    auto found = metadata.find("authorization");
    if (found == metadata.end()) return handlers_->refuse(std::nullopt);
    return handlers_->refuse(std::string_view(found->second.data(), found->second.size()));
  }

  std::shared_ptr<PeerHandlers> handlers_;
};

class GrpcPeerServer final : public PeerServer {
 public:
  GrpcPeerServer(std::unique_ptr<PeerService> service, std::unique_ptr<::grpc::Server> server, int port)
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
  std::unique_ptr<::grpc::Server> server_;
  int port_;
  bool stopped_ = false;
};

}  // namespace

std::unique_ptr<PeerServer> start_peer_server(std::shared_ptr<PeerHandlers> handlers, const std::string& address) {
  auto service = std::make_unique<PeerService>(std::move(handlers));
  ::grpc::ServerBuilder builder;
  // A port already in use is an error, not a port shared with another server.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int port = 0;
  builder.AddListeningPort(address, ::grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(service.get());
  std::unique_ptr<::grpc::Server> running = builder.BuildAndStart();
  if (!running || port == 0) return nullptr;
  return std::make_unique<GrpcPeerServer>(std::move(service), std::move(running), port);
}

}  // namespace travik::net::grpc

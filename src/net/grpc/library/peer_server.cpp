// Serving the peer service with gRPC's callback API: each handler asks the core's PeerHandlers and finishes
// with their reply or status.
#include <grpcpp/impl/codegen/server_callback_handlers.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/server_callback.h>

#include <mutex>

#include "net/grpc/library/library.h"
#include "net/grpc/library/postcard.h"

namespace travik::net::grpc {
namespace {

using ::grpc::internal::RpcMethod;

::grpc::Status to_status(const CallResult& result) {
  // CallResult carries the code as a plain number, so it must hold one of gRPC's status code
  // values.
  return ::grpc::Status(static_cast<::grpc::StatusCode>(result.code), result.text);
}

// Ends the call with exactly one Finish. The payload is stored before Finish because gRPC may
// serialize the response as soon as Finish is called; with a nonzero code, `text` becomes the
// status message and the response stays untouched.
void finish(::grpc::ServerUnaryReactor* reactor, Postcard* response, CallResult result) {
  if (result.code != 0) {
    reactor->Finish(to_status(result));
    return;
  }
  response->payload = std::move(result.text);
  reactor->Finish(::grpc::Status::OK);
}

// One InvokeSubWorkflow call. When the call is cancelled (the caller went away, or the server is shutting
// down) the run is cancelled too.
class InvokeReactor final : public ::grpc::ServerUnaryReactor {
 public:
  // lock_ is held while start_invoke runs, so the result must arrive on another thread: the
  // callback takes lock_ too, and delivering it from inside start_invoke would wait on itself.
  InvokeReactor(PeerHandlers& handlers, std::string payload, Postcard* response) {
    std::lock_guard guard(lock_);
    cancel_ = handlers.start_invoke(std::move(payload), [this, response](CallResult result) {
      { std::lock_guard constructed(lock_); }  // a fast run waits until the constructor has stored its cancel
      // The last use of this object in the callback: once the call is finished, OnDone may delete
      // the reactor on another thread.
      finish(this, response, std::move(result));
    });
  }

  // The run's cancel function is called with lock_ held, so it must not deliver the result on this
  // same thread, where the callback would wait for lock_.
  void OnCancel() override {
    std::lock_guard guard(lock_);
    if (cancel_) cancel_();
  }
  // gRPC calls OnDone last, after every other reaction, so the reactor made with new in
  // InvokeSubWorkflow can free itself here.
  void OnDone() override { delete this; }

 private:
  std::mutex lock_;
  std::function<void()> cancel_;
};

// The four methods, in the order of the service's definition, each with gRPC's callback handler.
class PeerService final : public ::grpc::Service {
 public:
  // AddMethod appends and MarkMethodCallback picks a method by position, so the order of these
  // steps matters: the stream is added second and marked as 1, and each unary method's enum value
  // must equal its position, here 0, 2 and 3.
  explicit PeerService(std::shared_ptr<PeerHandlers> handlers) : handlers_(std::move(handlers)) {
    add_unary(PeerMethod::InvokeSubWorkflow, &PeerService::InvokeSubWorkflow);
    AddMethod(new ::grpc::internal::RpcServiceMethod(method_path(PeerMethod::StreamSubWorkflowEvents),
                                                     RpcMethod::SERVER_STREAMING, nullptr));
    MarkMethodCallback(1, new ::grpc::internal::CallbackServerStreamingHandler<Postcard, Postcard>(
                              [this](::grpc::CallbackServerContext* context, const Postcard* request) {
                                return StreamSubWorkflowEvents(context, request);
                              }));
    add_unary(PeerMethod::DerefSessionRef, &PeerService::DerefSessionRef);
    add_unary(PeerMethod::ReleaseSessionRef, &PeerService::ReleaseSessionRef);
  }

  ::grpc::ServerUnaryReactor* InvokeSubWorkflow(::grpc::CallbackServerContext* context, const Postcard* request,
                                                Postcard* response) {
    // The authorization check comes before the payload is used. The default reactor belongs to the
    // context, so a refused call has nothing to delete.
    if (auto refusal = refuse(*context)) {
      auto* reactor = context->DefaultReactor();
      reactor->Finish(to_status(*refusal));
      return reactor;
    }
    return new InvokeReactor(*handlers_, request->payload, response);
  }

  ::grpc::ServerWriteReactor<Postcard>* StreamSubWorkflowEvents(::grpc::CallbackServerContext* context,
                                                                const Postcard* request) {
    // Finishes from its constructor without writing a message, so a stream call only ever yields a
    // status: the refusal's, or the one the handlers answer with.
    class Refusal final : public ::grpc::ServerWriteReactor<Postcard> {
     public:
      explicit Refusal(::grpc::Status status) { Finish(std::move(status)); }
      void OnDone() override { delete this; }
    };
    if (auto refusal = refuse(*context)) return new Refusal(to_status(*refusal));
    return new Refusal(to_status(handlers_->answer(PeerMethod::StreamSubWorkflowEvents, request->payload)));
  }

  ::grpc::ServerUnaryReactor* DerefSessionRef(::grpc::CallbackServerContext* context, const Postcard* request,
                                              Postcard* response) {
    return answer(PeerMethod::DerefSessionRef, context, request, response);
  }

  ::grpc::ServerUnaryReactor* ReleaseSessionRef(::grpc::CallbackServerContext* context, const Postcard* request,
                                                Postcard* response) {
    return answer(PeerMethod::ReleaseSessionRef, context, request, response);
  }

 private:
  using Unary = ::grpc::ServerUnaryReactor* (PeerService::*)(::grpc::CallbackServerContext*, const Postcard*,
                                                             Postcard*);

  // Registers the path and attaches the handler in one step; the caller must add methods in enum
  // order, because the index comes from the enum value.
  void add_unary(PeerMethod method, Unary handle) {
    const int index = static_cast<int>(method);
    AddMethod(new ::grpc::internal::RpcServiceMethod(method_path(method), RpcMethod::NORMAL_RPC, nullptr));
    MarkMethodCallback(
        index, new ::grpc::internal::CallbackUnaryHandler<Postcard, Postcard>(
                   [this, handle](::grpc::CallbackServerContext* context, const Postcard* request, Postcard* response) {
                     return (this->*handle)(context, request, response);
                   }));
  }

  ::grpc::ServerUnaryReactor* answer(PeerMethod method, ::grpc::CallbackServerContext* context, const Postcard* request,
                                     Postcard* response) {
    // The handlers answer on gRPC's callback thread and the call is finished before the reactor is
    // returned, so unlike InvokeSubWorkflow this path needs no cancel function.
    auto* reactor = context->DefaultReactor();
    if (auto refusal = refuse(*context)) reactor->Finish(to_status(*refusal));
    else finish(reactor, response, handlers_->answer(method, request->payload));
    return reactor;
  }

  // An empty result lets the call proceed. A missing header reaches the handlers as nullopt,
  // distinct from a header with an empty value. The value is passed with its length, since
  // metadata is not null-terminated, and the view is valid only while the context lives.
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
    // The destructor calls shutdown too, so a second call must do nothing. The flag is a plain
    // bool: calls must not overlap.
    if (stopped_) return;
    stopped_ = true;
    // Calls still running past the grace period are cancelled.
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
    // Returns once the server has shut down and its calls have ended, so the service can then be
    // destroyed.
    server_->Wait();
  }

 private:
  // Declared before server_ so that it is destroyed after it: the server keeps only a raw pointer
  // to the service.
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
  // BuildAndStart writes the bound port here, the chosen one if the address asks for port 0; it
  // stays 0 when binding fails, which the check below turns into null.
  int port = 0;
  builder.AddListeningPort(address, ::grpc::InsecureServerCredentials(), &port);
  // The builder does not take ownership; moving the unique_ptr into GrpcPeerServer later leaves
  // the service at the same address.
  builder.RegisterService(service.get());
  std::unique_ptr<::grpc::Server> running = builder.BuildAndStart();
  if (!running || port == 0) return nullptr;
  return std::make_unique<GrpcPeerServer>(std::move(service), std::move(running), port);
}

}  // namespace travik::net::grpc

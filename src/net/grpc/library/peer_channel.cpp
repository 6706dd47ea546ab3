// The peer client's channel: eager connection and unary calls through gRPC's callback API.
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/client_callback.h>

#include <array>

#include "net/grpc/library/library.h"
#include "net/grpc/library/postcard.h"

namespace travik::net::grpc {
namespace {

using ::grpc::internal::RpcMethod;

// What gRPC reads and writes while a call runs. The completion callback holds a shared reference,
// so these stay in place until the call ends even if the caller drops its cancel function.
struct Call {
  ::grpc::ClientContext context;
  Postcard request;
  Postcard response;
};

class GrpcPeerChannel final : public PeerChannel {
 public:
  explicit GrpcPeerChannel(std::shared_ptr<::grpc::Channel> channel)
      : channel_(std::move(channel)),
        methods_{unary(PeerMethod::InvokeSubWorkflow), unary(PeerMethod::DerefSessionRef),
                 unary(PeerMethod::ReleaseSessionRef)} {}

  // Blocks until the first connection attempt is decided. GetState(true) also asks an idle channel
  // to connect, and WaitForStateChange sleeps until the state differs from the one passed, for
  // example from idle to connecting to ready. The first transient failure counts as a no, without
  // waiting for gRPC's own retry.
  bool wait_ready() override {
    auto state = channel_->GetState(true);
    for (;;) {
      if (state == GRPC_CHANNEL_READY) return true;
      if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) return false;
      if (!channel_->WaitForStateChange(state, gpr_inf_future(GPR_CLOCK_REALTIME))) return false;
      state = channel_->GetState(true);
    }
  }

  std::function<void()> call(PeerMethod method, std::string payload, std::optional<std::string> authorization,
                             CallDone done) override {
    auto call = std::make_shared<Call>();
    call->request.payload = std::move(payload);
    if (authorization) call->context.AddMetadata("authorization", *authorization);
    const RpcMethod* start = method_of(method);
    // A method without a unary call is reported through `done` before this function returns, and
    // the cancel function handed back does nothing.
    if (start == nullptr) {
      done(CallResult{::grpc::StatusCode::UNIMPLEMENTED, "no unary call for this method"}, call);
      return [] {};
    }
    ::grpc::internal::CallbackUnaryCall(channel_.get(), *start, &call->context, &call->request, &call->response,
                                        [call, done = std::move(done)](::grpc::Status status) mutable {
                                          CallResult result;
                                          // On success `text` is the reply's payload and the code
                                          // keeps its default; on failure it is the status
                                          // message.
                                          if (status.ok()) {
                                            result.text = std::move(call->response.payload);
                                          } else {
                                            result.code = status.error_code();
                                            result.text = status.error_message();
                                          }
                                          // The caller drops the call's reference off gRPC's completion path.
                                          done(std::move(result), std::move(call));
                                        });
    // Holds the call weakly, so keeping the cancel function does not keep the call's buffers
    // alive, and cancelling after the call is gone does nothing. The lock keeps the context alive
    // while TryCancel runs.
    return [weak = std::weak_ptr<Call>(call)] {
      if (auto live = weak.lock()) live->context.TryCancel();
    };
  }

 private:
  RpcMethod unary(PeerMethod method) const { return RpcMethod(method_path(method), RpcMethod::NORMAL_RPC, channel_); }

  // Server streaming has no client call.
  const RpcMethod* method_of(PeerMethod method) const {
    // The indexes follow the order in which the constructor fills methods_; change both together.
    switch (method) {
      case PeerMethod::InvokeSubWorkflow: return &methods_[0];
      case PeerMethod::DerefSessionRef: return &methods_[1];
      case PeerMethod::ReleaseSessionRef: return &methods_[2];
      case PeerMethod::StreamSubWorkflowEvents: break;
    }
    return nullptr;
  }

  // Must stay declared before methods_, whose entries are built from this channel in the
  // constructor.
  std::shared_ptr<::grpc::Channel> channel_;
  std::array<RpcMethod, 3> methods_;  // registered with the channel once, as a generated stub does
};

}  // namespace

// With a local subchannel pool, two channels to the same target do not share a connection, so
// one's wait_ready and failures concern its own connection only.
std::unique_ptr<PeerChannel> make_peer_channel(const std::string& target) {
  ::grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // the client owns its connection
  return std::make_unique<GrpcPeerChannel>(
      ::grpc::CreateCustomChannel(target, ::grpc::InsecureChannelCredentials(), args));
}

}  // namespace travik::net::grpc

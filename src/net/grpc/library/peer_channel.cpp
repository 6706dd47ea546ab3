// The peer client's channel: eager connection and unary calls through gRPC's callback API.
#include <grpcpp/grpcpp.h>

#include "net/grpc/library/library.h"
#include "travik/peer/v1/peer.grpc.pb.h"

namespace travik::net::grpc {
namespace {

namespace pb = ::travik::peer::v1;

using Method = void (pb::TravikPeer::Stub::async_interface::*)(::grpc::ClientContext*, const pb::PostcardRequest*,
                                                               pb::PostcardResponse*,
                                                               std::function<void(::grpc::Status)>);

Method method_of(PeerMethod method) {
  switch (method) {
    case PeerMethod::InvokeSubWorkflow: return &pb::TravikPeer::Stub::async_interface::InvokeSubWorkflow;
    case PeerMethod::DerefSessionRef: return &pb::TravikPeer::Stub::async_interface::DerefSessionRef;
    case PeerMethod::ReleaseSessionRef: return &pb::TravikPeer::Stub::async_interface::ReleaseSessionRef;
    case PeerMethod::StreamSubWorkflowEvents: break;  // server streaming: no client call uses it
  }
  return nullptr;
}

struct Call {
  ::grpc::ClientContext context;
  pb::PostcardRequest request;
  pb::PostcardResponse response;
};

class GrpcPeerChannel final : public PeerChannel {
 public:
  explicit GrpcPeerChannel(std::shared_ptr<::grpc::Channel> channel)
      : channel_(std::move(channel)), stub_(pb::TravikPeer::NewStub(channel_)) {}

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
    call->request.set_postcard_payload(std::move(payload));
    if (authorization) call->context.AddMetadata("authorization", *authorization);
    Method start = method_of(method);
    if (start == nullptr) {
      done(CallResult{::grpc::StatusCode::UNIMPLEMENTED, "no unary call for this method"}, call);
      return [] {};
    }
    (stub_->async()->*start)(&call->context, &call->request, &call->response,
                             [call, done = std::move(done)](::grpc::Status status) mutable {
                               CallResult result;
                               if (status.ok()) {
                                 result.text = std::move(*call->response.mutable_postcard_payload());
                               } else {
                                 result.code = status.error_code();
                                 result.text = status.error_message();
                               }
                               // The caller drops the call's reference off gRPC's completion path.
                               done(std::move(result), std::move(call));
                             });
    return [weak = std::weak_ptr<Call>(call)] {
      if (auto live = weak.lock()) live->context.TryCancel();
    };
  }

 private:
  std::shared_ptr<::grpc::Channel> channel_;
  std::unique_ptr<pb::TravikPeer::Stub> stub_;
};

}  // namespace

std::unique_ptr<PeerChannel> make_peer_channel(const std::string& target) {
  ::grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // the client owns its connection
  return std::make_unique<GrpcPeerChannel>(
      ::grpc::CreateCustomChannel(target, ::grpc::InsecureChannelCredentials(), args));
}

}  // namespace travik::net::grpc

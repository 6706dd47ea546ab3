// The gRPC peer client: URI check, eager connection, and unary calls bridged from gRPC's callback API to
// the caller's coroutine.
#include "peer/grpc_client.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <grpcpp/grpcpp.h>

#include <regex>
#include <utility>

#include "base/debug_text.h"
#include "base/diag/diagnostics.h"
#include "base/runtime/runtime.h"
#include "peer/endpoint_uri.h"
#include "peer/peer_token.h"
#include "peer/session_refs.h"
#include "travik/peer/v1/peer.grpc.pb.h"

namespace travik::peer {

namespace pb = ::travik::peer::v1;

namespace {

constexpr std::string_view kTarget = "travik_peer::client";

std::string_view code_description(int code) {
  switch (code) {
    case 0: return "The operation completed successfully";
    case 1: return "The operation was cancelled";
    case 2: return "Unknown error";
    case 3: return "Client specified an invalid argument";
    case 4: return "Deadline expired before operation could complete";
    case 5: return "Some requested entity was not found";
    case 6: return "Some entity that we attempted to create already exists";
    case 7: return "The caller does not have permission to execute the specified operation";
    case 8: return "Some resource has been exhausted";
    case 9: return "The system is not in a state required for the operation's execution";
    case 10: return "The operation was aborted";
    case 11: return "Operation was attempted past the valid range";
    case 12: return "Operation is not implemented or not supported";
    case 13: return "Internal error";
    case 14: return "The service is currently unavailable";
    case 15: return "Unrecoverable data loss or corruption";
    case 16: return "The request does not have valid authentication credentials";
    default: return "Unknown error";
  }
}

using Method = void (pb::TravikPeer::Stub::async_interface::*)(grpc::ClientContext*, const pb::PostcardRequest*,
                                                               pb::PostcardResponse*,
                                                               std::function<void(grpc::Status)>);

struct Call {
  grpc::ClientContext context;
  pb::PostcardRequest request;
  pb::PostcardResponse response;
};

}  // namespace

// Replies are limited to gRPC's default 4 MiB; its refusal ("Received message larger than max (N vs. L)",
// RESOURCE_EXHAUSTED) is reported in the peer's words, as OUT_OF_RANGE with the found and allowed sizes.
std::pair<int, std::string> reply_limit_status(int code, std::string message) {
  static const std::regex kTooLarge(R"(Received message larger than max \((\d+) vs\. (\d+)\))");
  std::smatch match;
  if (code == grpc::StatusCode::RESOURCE_EXHAUSTED && std::regex_search(message, match, kTooLarge)) {
    return {grpc::StatusCode::OUT_OF_RANGE, "Error, decoded message length too large: found " + match[1].str() +
                                                " bytes, the limit is: " + match[2].str() + " bytes"};
  }
  return {code, std::move(message)};
}

std::string render_grpc_status(int code, std::string_view message) {
  std::string out = "code: '" + std::string(code_description(code)) + "'";
  if (!message.empty()) out += ", message: " + debug_quoted(message);
  return out;
}

struct TravikPeerClient::Impl {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<pb::TravikPeer::Stub> stub;
  std::string node_id;
  std::optional<std::string> token;

  // One unary call: the reply payload, or the Transport error of a non-OK status.
  asio::awaitable<PeerResult<std::string>> unary(Method method, std::string payload) {
    auto call = std::make_shared<Call>();
    call->request.set_postcard_payload(std::move(payload));
    if (token) call->context.AddMetadata("authorization", bearer_value(*token));
    auto* async = stub->async();
    // A named initiation: g++ 12 mishandles lambda temporaries inside a co_await expression.
    auto initiation = [&](auto handler) {
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.assign([call](asio::cancellation_type) { call->context.TryCancel(); });
      auto shared = std::make_shared<decltype(handler)>(std::move(handler));
      // The callback hands its reference to the call over to the runtime: the call's context must never be
      // destroyed inside gRPC's own completion path, which still uses the call after the callback returns.
      (async->*method)(&call->context, &call->request, &call->response, [call, shared](grpc::Status status) mutable {
        auto executor = asio::get_associated_executor(*shared);
        asio::post(executor, [shared, keep = std::move(call), status = std::move(status)]() mutable {
          (*shared)(std::move(status));
        });
      });
    };
    grpc::Status status = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(grpc::Status)>(
        initiation, asio::use_awaitable);
    if (!status.ok()) {
      auto [code, message] = reply_limit_status(status.error_code(), status.error_message());
      co_return fail(PeerError::transport(render_grpc_status(code, message)));
    }
    co_return std::move(*call->response.mutable_postcard_payload());
  }
};

TravikPeerClient::TravikPeerClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TravikPeerClient::~TravikPeerClient() = default;

const std::string& TravikPeerClient::node_id() const { return impl_->node_id; }

asio::awaitable<PeerResult<std::unique_ptr<TravikPeerClient>>> TravikPeerClient::connect(std::string endpoint,
                                                                                         std::string node_id) {
  co_return co_await connect(std::move(endpoint), std::move(node_id), resolve_peer_token());
}

asio::awaitable<PeerResult<std::unique_ptr<TravikPeerClient>>> TravikPeerClient::connect(
    std::string endpoint, std::string node_id, std::optional<std::string> token) {
  TRAVIK_DEBUG(kTarget, "connecting to travik peer", diag::field("endpoint", endpoint),
               diag::field("node_id", node_id));
  auto uri = parse_endpoint_uri(endpoint);
  if (!uri) co_return fail(PeerError::transport(uri.error()));
  // Plain-text HTTP/2 only: "https" (no TLS is configured) and other schemes cannot be dialled.
  if (uri->scheme != "http") co_return fail(PeerError::transport("transport error"));
  std::string target = uri->host + ":" + std::to_string(uri->port.value_or(80));

  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // the client owns its connection
  auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  // A named lambda: g++ 12 mishandles lambda temporaries inside a co_await expression.
  auto wait_ready = [channel] {
    auto state = channel->GetState(true);
    for (;;) {
      if (state == GRPC_CHANNEL_READY) return true;
      if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) return false;
      if (!channel->WaitForStateChange(state, gpr_inf_future(GPR_CLOCK_REALTIME))) return false;
      state = channel->GetState(true);
    }
  };
  bool connected = co_await runtime::run_blocking(wait_ready);
  if (!connected) co_return fail(PeerError::transport("transport error"));

  auto impl = std::make_unique<Impl>();
  impl->stub = pb::TravikPeer::NewStub(channel);
  impl->channel = std::move(channel);
  impl->node_id = std::move(node_id);
  impl->token = std::move(token);
  co_return std::make_unique<TravikPeerClient>(std::move(impl));
}

asio::awaitable<PeerResult<SubWorkflowResponse>> TravikPeerClient::invoke_sub_workflow(SubWorkflowRequest request) {
  TRAVIK_DEBUG(kTarget, "invoking remote sub-workflow", diag::field("node_id", impl_->node_id),
               diag::field("workflow", request.workflow_name));
  auto bytes = encode_envelope(request);
  if (!bytes) co_return fail(PeerError::codec(bytes.error()));
  auto reply = co_await impl_->unary(&pb::TravikPeer::Stub::async_interface::InvokeSubWorkflow, std::move(*bytes));
  if (!reply) co_return fail(std::move(reply.error()));
  auto decoded = decode_envelope<SubWorkflowResponse>(*reply);
  if (!decoded) co_return fail(PeerError::codec(decoded.error()));
  co_return std::move(*decoded);
}

asio::awaitable<PeerResult<std::string>> TravikPeerClient::deref_session_ref(Uuid key) {
  TRAVIK_DEBUG(kTarget, "dereferencing remote session ref", diag::field("node_id", impl_->node_id),
               diag::display("key", registry_key_debug(key)));
  auto bytes = encode_envelope(DerefRequest{ENVELOPE_VERSION, key});
  if (!bytes) co_return fail(PeerError::codec(bytes.error()));
  auto reply = co_await impl_->unary(&pb::TravikPeer::Stub::async_interface::DerefSessionRef, std::move(*bytes));
  if (!reply) co_return fail(std::move(reply.error()));
  auto decoded = decode_envelope<DerefResponse>(*reply);
  if (!decoded) co_return fail(PeerError::codec(decoded.error()));
  co_return std::move(decoded->payload);
}

asio::awaitable<PeerResult<bool>> TravikPeerClient::release_session_ref(Uuid key) {
  TRAVIK_DEBUG(kTarget, "releasing remote session ref", diag::field("node_id", impl_->node_id),
               diag::display("key", registry_key_debug(key)));
  auto bytes = encode_envelope(ReleaseRequest{ENVELOPE_VERSION, key});
  if (!bytes) co_return fail(PeerError::codec(bytes.error()));
  auto reply = co_await impl_->unary(&pb::TravikPeer::Stub::async_interface::ReleaseSessionRef, std::move(*bytes));
  if (!reply) co_return fail(std::move(reply.error()));
  auto decoded = decode_envelope<ReleaseResponse>(*reply);
  if (!decoded) co_return fail(PeerError::codec(decoded.error()));
  co_return decoded->released;
}

}  // namespace travik::peer

// The gRPC peer client: URI check, eager connection, and unary calls bridged from the gRPC transport's
// callbacks to the caller's coroutine.
#include "peer/grpc_client.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <regex>
#include <utility>

#include "base/debug_text.h"
#include "base/diag/diagnostics.h"
#include "base/runtime/runtime.h"
#include "net/grpc/grpc_library.h"
#include "peer/endpoint_uri.h"
#include "peer/peer_token.h"
#include "peer/session_refs.h"

namespace travik::peer {

namespace {

constexpr std::string_view kClientTarget = "travik_peer::client";

// Maps gRPC's canonical status numbers 0 to 16 to fixed words. A number outside that range, such
// as 17, reads the same as code 2.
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

// The status codes the reply limit maps between.
constexpr int kResourceExhausted = 8;
constexpr int kOutOfRange = 11;

}  // namespace

// Replies are limited to gRPC's default 4 MiB; its refusal ("Received message larger than max (N vs. L)",
// RESOURCE_EXHAUSTED) is reported in the peer's words, as OUT_OF_RANGE with the found and allowed sizes.
std::pair<int, std::string> reply_limit_status(int code, std::string message) {
  // Compiled once, on the first call, and then shared. The first group captures the size found and
  // the second the limit, the order in which the rewritten message uses them.
  static const std::regex kTooLarge(R"(Received message larger than max \((\d+) vs\. (\d+)\))");
  // The match holds iterators into `message`, so the captured sizes must be copied out before the
  // message is moved or changed.
  std::smatch match;
  // Both the code and the wording must fit, because RESOURCE_EXHAUSTED also reports other
  // shortages, which pass through unchanged. For example, "(5000000 vs. 4194304)" under code 8
  // becomes code 11 with "found 5000000 bytes, the limit is: 4194304 bytes".
  if (code == kResourceExhausted && std::regex_search(message, match, kTooLarge)) {
    return {kOutOfRange, "Error, decoded message length too large: found " + match[1].str() +
                             " bytes, the limit is: " + match[2].str() + " bytes"};
  }
  return {code, std::move(message)};
}

// Code 14 with the message "gone" gives code: 'The service is currently unavailable', message:
// "gone". With an empty message the text ends after the closing single quote.
std::string render_grpc_status(int code, std::string_view message) {
  std::string out = "code: '" + std::string(code_description(code)) + "'";
  if (!message.empty()) out += ", message: " + debug_quoted(message);
  return out;
}

// The state behind a client, filled in once by connect(). It is defined here so that the header
// needs no transport types.
struct TravikPeerClient::Impl {
  std::shared_ptr<net::grpc::PeerChannel> channel;
  std::string node_id;
  std::optional<std::string> token;

  // One unary call: the reply payload, or the Transport error of a non-OK status.
  asio::awaitable<PeerResult<std::string>> unary(net::grpc::PeerMethod method, std::string payload) {
    // Built anew for each call from the stored token; it stays empty when the client has none, and
    // the call then carries no authorization value.
    std::optional<std::string> authorization;
    if (token) authorization = bearer_value(*token);
    // A named initiation: g++ 12 mishandles lambda temporaries inside a co_await expression.
    auto initiation = [&](auto handler) {
      // The slot must be read before the next line moves the handler away.
      auto slot = asio::get_associated_cancellation_slot(handler);
      // The handler made for use_awaitable can only be moved, yet both the transport's callback
      // and the posted task must hold it, so it lives behind a shared pointer.
      auto shared = std::make_shared<decltype(handler)>(std::move(handler));
      // The callback hands its reference to the call over to the runtime: the call's state must never be
      // destroyed inside gRPC's own completion path, which still uses the call after the callback returns.
      auto done = [shared](net::grpc::CallResult result, std::shared_ptr<void> keep) mutable {
        // The coroutine has to resume on its own executor, not on the transport thread that
        // delivers the result.
        auto executor = asio::get_associated_executor(*shared);
        // post, unlike dispatch, never runs the task inline, so the callback returns before the
        // coroutine resumes. `keep` moves into the task and is released with it, outside the
        // callback.
        asio::post(executor, [shared, keep = std::move(keep), result = std::move(result)]() mutable {
          (*shared)(std::move(result));
        });
      };
      // Starts the call and returns the function that cancels it. The payload and authorization
      // are moved out here, so the initiation can run only once.
      auto cancel = channel->call(method, std::move(payload), std::move(authorization), std::move(done));
      // The slot is connected only when the awaiting coroutine was started with cancellation
      // support. The kind of cancellation is ignored: each one cancels the whole call.
      if (slot.is_connected()) slot.assign([cancel = std::move(cancel)](asio::cancellation_type) { cancel(); });
    };
    // The initiation captures by reference, which holds because the method, payload and
    // authorization live in this coroutine's frame while it is suspended.
    net::grpc::CallResult result =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(net::grpc::CallResult)>(initiation,
                                                                                                   asio::use_awaitable);
    // `text` has two meanings: the status message when the code is not 0, and the reply payload
    // when it is. The size-limit mapping therefore applies to the failure branch alone.
    if (result.code != 0) {
      auto [code, message] = reply_limit_status(result.code, std::move(result.text));
      co_return fail(PeerError::transport(render_grpc_status(code, message)));
    }
    co_return std::move(result.text);
  }
};

TravikPeerClient::TravikPeerClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because the unique_ptr can delete Impl only where Impl is a complete type.
TravikPeerClient::~TravikPeerClient() = default;

const std::string& TravikPeerClient::node_id() const { return impl_->node_id; }

asio::awaitable<PeerResult<std::unique_ptr<TravikPeerClient>>> TravikPeerClient::connect(std::string endpoint,
                                                                                         std::string node_id) {
  // The coroutine body starts when it is awaited, so the token is resolved then and not when
  // connect() is called.
  co_return co_await connect(std::move(endpoint), std::move(node_id), resolve_peer_token());
}

// Runs from cheap checks to network work: parse the URI, check the scheme, get the transport, wait
// for the channel, and only then build the client. The parameters are taken by value because the
// body runs later than the call expression, when a caller's temporaries may be gone.
asio::awaitable<PeerResult<std::unique_ptr<TravikPeerClient>>> TravikPeerClient::connect(
    std::string endpoint, std::string node_id, std::optional<std::string> token) {
  TRAVIK_DEBUG(kClientTarget, "connecting to travik peer", diag::field("endpoint", endpoint),
               diag::field("node_id", node_id));
  // The parser's own error text is passed on, so a malformed URI can be told from an unreachable
  // peer.
  auto uri = parse_endpoint_uri(endpoint);
  if (!uri) co_return fail(PeerError::transport(uri.error()));
  // Plain-text HTTP/2 only: "https" (no TLS is configured) and other schemes cannot be dialled.
  if (uri->scheme != "http") co_return fail(PeerError::transport("transport error"));
  std::string target = uri->host + ":" + std::to_string(uri->port.value_or(80));

  auto transport = net::grpc::grpc_transport();
  if (!transport) co_return fail(PeerError::transport(transport.error()));
  // Shared ownership lets the waiting lambda below and the finished client each hold the channel.
  std::shared_ptr<net::grpc::PeerChannel> channel = (*transport)->peer_channel(target);
  // A named lambda: g++ 12 mishandles lambda temporaries inside a co_await expression.
  auto wait_ready = [channel] { return channel->wait_ready(); };
  // The wait goes through run_blocking so that it does not hold up the thread running this
  // coroutine. The lambda's own copy of the channel keeps it alive for the wait.
  bool connected = co_await runtime::run_blocking(wait_ready);
  if (!connected) co_return fail(PeerError::transport("transport error"));

  // Built only after the channel has reported ready, so a failed connect never hands out a client
  // object.
  auto impl = std::make_unique<Impl>();
  impl->channel = std::move(channel);
  impl->node_id = std::move(node_id);
  impl->token = std::move(token);
  co_return std::make_unique<TravikPeerClient>(std::move(impl));
}

// The error kind tells which stage failed: encoding the request and decoding the reply give a
// codec error, the call between them a transport error. The other two calls follow the same three
// stages.
asio::awaitable<PeerResult<SubWorkflowResponse>> TravikPeerClient::invoke_sub_workflow(SubWorkflowRequest request) {
  TRAVIK_DEBUG(kClientTarget, "invoking remote sub-workflow", diag::field("node_id", impl_->node_id),
               diag::field("workflow", request.workflow_name));
  auto bytes = encode_envelope(request);
  if (!bytes) co_return fail(PeerError::codec(bytes.error()));
  auto reply = co_await impl_->unary(net::grpc::PeerMethod::InvokeSubWorkflow, std::move(*bytes));
  // Already a complete PeerError from unary(), so it is passed on without another prefix.
  if (!reply) co_return fail(std::move(reply.error()));
  auto decoded = decode_envelope<SubWorkflowResponse>(*reply);
  if (!decoded) co_return fail(PeerError::codec(decoded.error()));
  co_return std::move(*decoded);
}

// Returns just the payload bytes from the decoded reply; the reply's envelope version is dropped
// here.
asio::awaitable<PeerResult<std::string>> TravikPeerClient::deref_session_ref(Uuid key) {
  TRAVIK_DEBUG(kClientTarget, "dereferencing remote session ref", diag::field("node_id", impl_->node_id),
               diag::display("key", registry_key_debug(key)));
  // The version is stamped here, so callers supply nothing but the key.
  auto bytes = encode_envelope(DerefRequest{ENVELOPE_VERSION, key});
  if (!bytes) co_return fail(PeerError::codec(bytes.error()));
  auto reply = co_await impl_->unary(net::grpc::PeerMethod::DerefSessionRef, std::move(*bytes));
  if (!reply) co_return fail(std::move(reply.error()));
  auto decoded = decode_envelope<DerefResponse>(*reply);
  if (!decoded) co_return fail(PeerError::codec(decoded.error()));
  co_return std::move(decoded->payload);
}

// A decoded false is a successful call whose answer is no; failures of the call itself arrive as a
// PeerError.
asio::awaitable<PeerResult<bool>> TravikPeerClient::release_session_ref(Uuid key) {
  TRAVIK_DEBUG(kClientTarget, "releasing remote session ref", diag::field("node_id", impl_->node_id),
               diag::display("key", registry_key_debug(key)));
  auto bytes = encode_envelope(ReleaseRequest{ENVELOPE_VERSION, key});
  if (!bytes) co_return fail(PeerError::codec(bytes.error()));
  auto reply = co_await impl_->unary(net::grpc::PeerMethod::ReleaseSessionRef, std::move(*bytes));
  if (!reply) co_return fail(std::move(reply.error()));
  auto decoded = decode_envelope<ReleaseResponse>(*reply);
  if (!decoded) co_return fail(PeerError::codec(decoded.error()));
  co_return decoded->released;
}

}  // namespace travik::peer

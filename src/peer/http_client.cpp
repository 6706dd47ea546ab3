/*
 * Turns each peer call into one HTTP POST of a JSON record and reads the JSON reply back into a
 * record. The public calls write their request text, hand it to post_json with a fixed path, and
 * pass a successful body to the matching reader. post_json is the one place that sends: it builds
 * the URL, adds the node id and token headers, and turns a status outside 2xx into an error. The
 * members are set at construction and only read afterwards, so the calls need no particular order.
 */
#include "peer/http_client.h"

#include <fmt/format.h>

#include "base/diag/diagnostics.h"
#include "base/utf8.h"
#include "llm/provider_http_error.h"
#include "net/http/default_http_client.h"
#include "peer/http_json_form.h"
#include "peer/peer_token.h"
#include "peer/session_refs.h"

namespace travik::peer {
namespace {

constexpr std::string_view kHttpClientTarget = "travik_peer::http_client";
// The paths start with a slash because post_json strips the slashes from the end of the base URL.
// They also appear in the error text of a failed call.
constexpr std::string_view kInvokePath = "/v1/peer/invoke_sub_workflow";
constexpr std::string_view kDerefPath = "/v1/peer/deref_session_ref";
constexpr std::string_view kReleasePath = "/v1/peer/release_session_ref";

// The prefix separates a successful reply that cannot be read from a send that failed ("http
// transport: ") and from a refused request ("HTTP 404 from ...").
PeerError deserialize_failure(const json::JsonError& error) {
  return PeerError::transport("json deserialize: " + error.display());
}

}  // namespace

PeerResult<std::shared_ptr<HttpPeerClient>> HttpPeerClient::create(std::string base_url, std::string node_id) {
  return create(std::move(base_url), std::move(node_id), resolve_peer_token());
}

PeerResult<std::shared_ptr<HttpPeerClient>> HttpPeerClient::create(std::string base_url, std::string node_id,
                                                                   std::optional<std::string> token) {
  // These settings apply only to clients built here; the public constructor uses the given HTTP
  // client with whatever settings it has.
  net::http::HttpClientConfig config;
  config.request_timeout = std::chrono::seconds(60);
  config.connect_timeout = std::chrono::seconds(10);
  config.user_agent = std::nullopt;
  auto client = net::http::DefaultHttpClient::with_config(std::move(config));
  // A client that cannot be built is reported here, before any HttpPeerClient exists.
  if (!client) return fail(PeerError::transport("http transport: " + client.error().display()));
  return std::make_shared<HttpPeerClient>(std::move(base_url), std::move(node_id), std::move(*client),
                                          std::move(token));
}

HttpPeerClient::HttpPeerClient(std::string base_url, std::string node_id, std::shared_ptr<net::http::HttpClient> client,
                               std::optional<std::string> token)
    : base_url_(std::move(base_url)),
      node_id_(std::move(node_id)),
      client_(std::move(client)),
      token_(std::move(token)) {}

// `path` is a view that is used again after the suspension, for the error text, so its characters
// must outlive the call. The callers pass constants.
asio::awaitable<PeerResult<std::string>> HttpPeerClient::post_json(std::string_view path, std::string body) {
  std::string_view base = base_url_;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  net::http::HttpRequest request;
  request.method = net::http::HttpMethod::POST;
  request.url = std::string(base) + std::string(path);
  request.body = std::move(body);
  // This assignment replaces the whole header list, so the token header has to be added after it.
  request.headers = {{"Content-Type", "application/json"}, {"X-Travik-Peer-Node-Id", node_id_}};
  if (token_) request.headers.emplace_back("Authorization", bearer_value(*token_));
  auto response = co_await client_->send(std::move(request));
  if (!response) co_return fail(PeerError::transport("http transport: " + response.error().display()));
  // Any status outside 200 to 299 is a failure, so a redirect that the HTTP client hands back,
  // such as 302, ends here too.
  if (response->status < 200 || response->status > 299) {
    // Prefers the `error` member of a JSON failure body and falls back to the raw body, decoded
    // leniently so that invalid UTF-8 cannot break the message. A 404 with {"error":"no such ref"}
    // ends as "HTTP 404 from /v1/peer/deref_session_ref: no such ref".
    auto error_text = read_error_body(response->body);
    std::string message = error_text ? std::move(*error_text) : decode_utf8_lossy(response->body);
    // A peer or a proxy may echo the request's headers in its failure body: the token stays out of the error.
    if (token_) message = llm::provider_error::redact_secret(std::move(message), *token_);
    co_return fail(PeerError::transport(fmt::format("HTTP {} from {}: {}", response->status, path, message)));
  }
  co_return std::move(response->body);
}

// Success here means that the reply was read; a workflow that failed on the peer still returns a
// record, with its `error` set.
asio::awaitable<PeerResult<SubWorkflowResponse>> HttpPeerClient::invoke_sub_workflow(SubWorkflowRequest request) {
  TRAVIK_DEBUG(kHttpClientTarget, "invoking remote sub-workflow over http/json", diag::field("node_id", node_id_),
               diag::field("workflow", request.workflow_name));
  auto body = co_await post_json(kInvokePath, write_request_json(request));
  if (!body) co_return fail(std::move(body.error()));
  auto reply = read_sub_workflow_response(*body);
  if (!reply) co_return fail(deserialize_failure(reply.error()));
  co_return std::move(*reply);
}

// Returns the whole reply record, version included, where the gRPC client returns the payload
// alone.
asio::awaitable<PeerResult<DerefResponse>> HttpPeerClient::deref_session_ref(Uuid key) {
  TRAVIK_DEBUG(kHttpClientTarget, "dereferencing remote session ref over http/json", diag::field("node_id", node_id_),
               diag::display("key", registry_key_debug(key)));
  auto body = co_await post_json(kDerefPath, write_request_json(DerefRequest{ENVELOPE_VERSION, key}));
  if (!body) co_return fail(std::move(body.error()));
  auto reply = read_deref_response(*body);
  if (!reply) co_return fail(deserialize_failure(reply.error()));
  co_return std::move(*reply);
}

// A reply with `released` false is still a successful call, so callers must look at the record as
// well as the result.
asio::awaitable<PeerResult<ReleaseResponse>> HttpPeerClient::release_session_ref(Uuid key) {
  TRAVIK_DEBUG(kHttpClientTarget, "releasing remote session ref over http/json", diag::field("node_id", node_id_),
               diag::display("key", registry_key_debug(key)));
  auto body = co_await post_json(kReleasePath, write_request_json(ReleaseRequest{ENVELOPE_VERSION, key}));
  if (!body) co_return fail(std::move(body.error()));
  auto reply = read_release_response(*body);
  if (!reply) co_return fail(deserialize_failure(reply.error()));
  co_return std::move(*reply);
}

}  // namespace travik::peer

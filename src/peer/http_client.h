#pragma once
// HttpPeerClient: the three peer calls over HTTP/JSON instead of gRPC. Each call POSTs the request record's
// JSON form to its path under `base_url` and reads the reply record; every failure is a Transport error.
// Calls share nothing but the HTTP client and may run at the same time.

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "base/uuid.h"
#include "net/http/http_client.h"
#include "peer/envelope.h"
#include "peer/peer_error.h"

namespace travik::peer {

class HttpPeerClient {
 public:
  // Builds the HTTP client (60 s request and 10 s connect time-outs, no user agent); no traffic. The token,
  // sent as `Authorization: Bearer {token}`, comes from TRAVIK_PEER_TOKEN in the first form.
  [[nodiscard]] static PeerResult<std::shared_ptr<HttpPeerClient>> create(std::string base_url, std::string node_id);
  [[nodiscard]] static PeerResult<std::shared_ptr<HttpPeerClient>> create(std::string base_url, std::string node_id,
                                                                          std::optional<std::string> token);
  // Over a given transport (tests, shared pools).
  HttpPeerClient(std::string base_url, std::string node_id, std::shared_ptr<net::http::HttpClient> client,
                 std::optional<std::string> token);

  const std::string& base_url() const { return base_url_; }
  const std::string& node_id() const { return node_id_; }

  asio::awaitable<PeerResult<SubWorkflowResponse>> invoke_sub_workflow(SubWorkflowRequest request);
  asio::awaitable<PeerResult<DerefResponse>> deref_session_ref(Uuid key);
  asio::awaitable<PeerResult<ReleaseResponse>> release_session_ref(Uuid key);

 private:
  // POSTs `body` to `path`: the 2xx reply body, or the failure.
  asio::awaitable<PeerResult<std::string>> post_json(std::string_view path, std::string body);

  std::string base_url_;
  std::string node_id_;
  std::shared_ptr<net::http::HttpClient> client_;
  std::optional<std::string> token_;
};

}  // namespace travik::peer

#pragma once
// TravikPeerClient: the calling side of the peer gRPC service. One client holds one plain-text HTTP/2
// connection to one peer, opened by connect(); each call sends one envelope and decodes the reply
// envelope, adding nothing of its own but the peer token. Callers that share a client serialise their
// calls themselves.

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/uuid.h"
#include "peer/envelope.h"
#include "peer/peer_error.h"

namespace travik::peer {

// "code: '{description}'" then ", message: \"{escaped}\"" when the message is not empty.
std::string render_grpc_status(int code, std::string_view message);
// The code and message a failed call reports: gRPC's refusal of a reply above 4 MiB becomes OUT_OF_RANGE
// "Error, decoded message length too large: found {} bytes, the limit is: {} bytes"; others pass unchanged.
std::pair<int, std::string> reply_limit_status(int code, std::string message);

class TravikPeerClient {
 public:
  struct Impl;
  explicit TravikPeerClient(std::unique_ptr<Impl> impl);
  ~TravikPeerClient();

  // Checks the URI ("http://host:port"), then connects before returning: an unreachable peer fails here
  // with "transport error". The token, sent as `authorization: Bearer {token}` on every call, comes from
  // TRAVIK_PEER_TOKEN (resolve_peer_token) in the first form.
  static asio::awaitable<PeerResult<std::unique_ptr<TravikPeerClient>>> connect(std::string endpoint,
                                                                                std::string node_id);
  static asio::awaitable<PeerResult<std::unique_ptr<TravikPeerClient>>> connect(std::string endpoint,
                                                                                std::string node_id,
                                                                                std::optional<std::string> token);

  const std::string& node_id() const;

  // The reply as decoded; a run that failed on the peer is a reply with `error`, not a PeerError.
  asio::awaitable<PeerResult<SubWorkflowResponse>> invoke_sub_workflow(SubWorkflowRequest request);
  // The serialized bytes of the peer's live value under `key`.
  asio::awaitable<PeerResult<std::string>> deref_session_ref(Uuid key);
  // True when the peer found and dropped the entry.
  asio::awaitable<PeerResult<bool>> release_session_ref(Uuid key);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace travik::peer

#pragma once
// Serving the peer service "travik.peer.v1.TravikPeer" over gRPC (plain-text HTTP/2) on a TCP address.
// Calls run concurrently; each handler runs as a task on the process runtime.

#include <memory>
#include <optional>
#include <string>

#include "peer/peer_error.h"
#include "peer/server.h"

namespace travik::peer {

class RunningPeerServer {
 public:
  virtual ~RunningPeerServer() = default;  // stops serving, cancelling calls in progress
  // The bound port (the one chosen by the system when the address asked for port 0).
  virtual int port() const = 0;
  // Stops accepting calls and waits for the ones in progress to end.
  virtual void shutdown() = 0;
};

struct PeerServeOptions {
  // When set, every call must carry `authorization: Bearer {token}` or it is refused with UNAUTHENTICATED.
  std::optional<std::string> token;
};

// Binds `address` ("127.0.0.1:0", "0.0.0.0:7443", "[::1]:7443") and starts serving. The token comes from
// TRAVIK_PEER_TOKEN (resolve_peer_token) in the first form.
[[nodiscard]] PeerResult<std::unique_ptr<RunningPeerServer>> serve_peer(std::shared_ptr<TravikPeerServer> server,
                                                                        const std::string& address);
[[nodiscard]] PeerResult<std::unique_ptr<RunningPeerServer>> serve_peer(std::shared_ptr<TravikPeerServer> server,
                                                                        const std::string& address,
                                                                        PeerServeOptions options);

}  // namespace travik::peer

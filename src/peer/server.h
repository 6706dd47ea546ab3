#pragma once
// TravikPeerServer, the value every call of the peer service shares, and the handlers behind the service's
// methods. A handler takes the request message's payload bytes and gives the reply envelope's bytes or a
// gRPC status (code number and message); the gRPC binding (grpc_server.h) only carries them.

#include <asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "peer/invoker.h"
#include "peer/session_refs.h"

namespace travik::peer {

// gRPC status codes used by the handlers.
enum class StatusCode : int {
  OK = 0,
  INVALID_ARGUMENT = 3,
  NOT_FOUND = 5,
  FAILED_PRECONDITION = 9,
  UNIMPLEMENTED = 12,
  INTERNAL = 13,
  UNAUTHENTICATED = 16,
};

struct PeerStatus {
  StatusCode code = StatusCode::OK;
  std::string message;
  friend bool operator==(const PeerStatus&, const PeerStatus&) = default;
};

// The encoded reply envelope, or the status that ends the call.
using HandlerResult = Result<std::string, PeerStatus>;

class TravikPeerServer {
 public:
  TravikPeerServer(std::string node_id, std::shared_ptr<SessionRefs> session_refs,
                   std::shared_ptr<SubWorkflowInvoker> invoker)
      : node_id_(std::move(node_id)), session_refs_(std::move(session_refs)), invoker_(std::move(invoker)) {}

  const std::string& node_id() const { return node_id_; }
  const std::shared_ptr<SessionRefs>& session_refs() const { return session_refs_; }
  SubWorkflowInvoker& invoker() const { return *invoker_; }

 private:
  std::string node_id_;
  std::shared_ptr<SessionRefs> session_refs_;
  std::shared_ptr<SubWorkflowInvoker> invoker_;
};

// InvokeSubWorkflow: runs the requested workflow. A run that fails or times out is a reply with `error`.
asio::awaitable<HandlerResult> invoke_sub_workflow(const TravikPeerServer& server, std::string payload);
// DerefSessionRef: the bytes the live value under the key serializes to.
asio::awaitable<HandlerResult> deref_session_ref(const TravikPeerServer& server, std::string payload);
// ReleaseSessionRef: drops the key; `released` says whether it was there.
asio::awaitable<HandlerResult> release_session_ref(const TravikPeerServer& server, std::string payload);
// StreamSubWorkflowEvents is refused before anything is read.
[[nodiscard]] PeerStatus stream_sub_workflow_events_status();

}  // namespace travik::peer

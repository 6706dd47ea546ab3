#pragma once
// A peer server before it serves: its node id and session registry, held until serve() takes them (a
// server serves at most once), and the check of the listener address.

#include <asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "workflow/session_ref_registry.h"

namespace travik::peer {

// "1.2.3.4:80" or "[::1]:80" as the listener address; nothing else (no host names, no bare addresses).
[[nodiscard]] std::optional<std::string> parse_socket_address(std::string_view text);

class PendingPeerServer {
 public:
  // A fresh, empty session registry.
  explicit PendingPeerServer(std::string node_id);

  // Shares `registry` with the server instead; refused once serve() has taken the server.
  [[nodiscard]] Result<void, std::string> replace_registry(workflow::SharedRegistry registry);

  // The address serve() will bind, or the refusal's text for one parse_socket_address does not accept.
  [[nodiscard]] static Result<std::string, std::string> check_address(std::string_view text);

  // Takes the node id and registry and serves on `address` (checked) until the task is cancelled; a
  // failure is the text of the caller's error.
  static asio::awaitable<Result<void, std::string>> serve(std::shared_ptr<PendingPeerServer> self, std::string address);

 private:
  struct Value {
    std::string node_id;
    workflow::SharedRegistry registry;
  };
  std::optional<Value> take();

  std::mutex lock_;
  std::optional<Value> value_;  // full from construction until serve() takes it; never refilled
};

}  // namespace travik::peer

// PendingPeerServer: the held server value and the serving task.
#include "peer/pending_server.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "base/debug_text.h"
#include "base/diag/diagnostics.h"
#include "base/runtime/runtime.h"
#include "peer/engine_invoker.h"
#include "peer/grpc_server.h"

namespace travik::peer {
namespace {

constexpr std::string_view kServeTarget = "travik_peer::server";
constexpr const char* kServeConsumed = "server already consumed by serve()";

}  // namespace

// Splits at the last colon, so an IPv6 host keeps its own colons: "[::1]:80" gives host "[::1]"
// and port "80".
std::optional<std::string> parse_socket_address(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  // At most five digits reach the loop, so the value stays at or below 99999 and cannot overflow
  // before the range check.
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  unsigned char buffer[16];
  // Brackets select IPv6. An unbracketed host is tried as IPv4 alone, so "::1:80" (host "::1") is
  // refused, as is a host name.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string inner(host.substr(1, host.size() - 2));
    if (inet_pton(AF_INET6, inner.c_str(), buffer) != 1) return std::nullopt;
  } else {
    std::string plain(host);
    if (inet_pton(AF_INET, plain.c_str(), buffer) != 1) return std::nullopt;
  }
  return std::string(text);
}

PendingPeerServer::PendingPeerServer(std::string node_id)
    : value_(Value{std::move(node_id), std::make_shared<workflow::SessionRefRegistry>()}) {}

Result<void, std::string> PendingPeerServer::replace_registry(workflow::SharedRegistry registry) {
  // Does not wait: if another thread holds the lock at this moment, the call is refused. Once
  // take() has finished, the empty value_ gives the refusal instead.
  std::unique_lock guard(lock_, std::try_to_lock);
  if (!guard.owns_lock()) return fail(std::string("server is currently being served"));
  if (!value_) return fail(std::string(kServeConsumed));
  value_->registry = std::move(registry);
  return {};
}

Result<std::string, std::string> PendingPeerServer::check_address(std::string_view text) {
  auto address = parse_socket_address(text);
  if (!address)
    return fail(fmt::format("invalid socket address {}: invalid socket address syntax", debug_quoted(text)));
  return std::move(*address);
}

std::optional<PendingPeerServer::Value> PendingPeerServer::take() {
  std::optional<Value> value;
  std::lock_guard guard(lock_);
  // The swap leaves value_ empty under the lock, so of several concurrent callers exactly one gets
  // the server and the others get nullopt.
  value.swap(value_);
  return value;
}

asio::awaitable<Result<void, std::string>> PendingPeerServer::serve(std::shared_ptr<PendingPeerServer> self,
                                                                    std::string address) {
  // Taking comes before binding and nothing is put back, so a server whose start fails below is
  // consumed too: a second serve() gets the kServeConsumed text.
  std::optional<Value> value = self->take();
  if (!value) co_return fail(std::string(kServeConsumed));
  TRAVIK_INFO(kServeTarget, "starting travik peer gRPC server", diag::field("node_id", value->node_id),
              diag::field("addr", address));
  auto server = std::make_shared<TravikPeerServer>(
      value->node_id, std::make_shared<RegistrySessionRefs>(value->registry), make_engine_invoker());
  auto running = serve_peer(std::move(server), address);
  if (!running) co_return fail(PeerError::transport("transport error").display());
  // The server runs apart from this task, which just keeps `running` alive. Each full 24-hour
  // sleep starts another; the loop ends when a sleep reports cancellation.
  while (co_await runtime::sleep_for(std::chrono::hours(24))) {
  }
  // Cancelled: stop serving off the runtime, so calls still in progress can finish on its workers.
  std::thread([stopping = std::move(*running)]() mutable { stopping.reset(); }).detach();
  co_return Result<void, std::string>();
}

}  // namespace travik::peer

// Python class TravikPeerServer and the TLS loaders load_server_tls / load_client_tls. A server object holds
// one slot with its node id and session registry; serve() takes the value out of the slot (a server serves
// at most once) and runs the gRPC server in a runtime task until its future is cancelled.
#include <arpa/inet.h>
#include <nanobind/nanobind.h>

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/debug_text.h"
#include "base/diag/diagnostics.h"
#include "base/runtime/runtime.h"
#include "peer/engine_invoker.h"
#include "peer/grpc_server.h"
#include "peer/tls.h"
#include "python/bridge/args.h"
#include "python/bridge/async_bridge.h"
#include "python/bridge/handle_class.h"
#include "python/bridge/instance.h"
#include "python/bridge/py_path.h"
#include "python/families.h"
#include "python/peer/peer_records.h"
#include "python/workflow/current_session.h"

namespace travik::python::peer {
namespace {

constexpr std::string_view kTarget = "travik_peer::server";

struct ServerValue {
  std::string node_id;
  travik::workflow::SharedRegistry registry;
};

// Full from construction until a server task takes the value; never refilled.
struct ServerSlot {
  std::mutex lock;
  std::optional<ServerValue> value;
};

struct PyTravikPeerServer {
  std::shared_ptr<ServerSlot> slot;
};

constexpr const char* kClassDoc =
    "TravikPeerServer(node_id)\n--\n\n"
    "A node-local Travik peer gRPC server.\n\n"
    "Owns a stable `node_id` and an in-process session-ref registry; `serve(addr)` binds and serves forever.\n\n"
    "Create a new peer server with a fresh, empty session-ref registry.\n\n"
    "Args:\n"
    "    node_id: Stable identifier embedded in the remote-ref descriptors this server hands out.";

constexpr const char* kWithRefsDoc =
    "Replace the per-server session-ref registry with one supplied by the embedder, so that a process\n"
    "shares one registry between its in-process workflows and remote peers.";

constexpr const char* kServeDoc =
    "Bind the gRPC server to `addr` and serve forever.\n\n"
    "Args:\n"
    "    addr: A numeric socket address such as ``\"0.0.0.0:7443\"`` (IPv6 as ``\"[::1]:7443\"``).\n\n"
    "Returns an awaitable; the server runs until it is cancelled. Peer traffic is plain-text HTTP/2: set\n"
    "``TRAVIK_PEER_TOKEN`` to require a bearer token, and keep production peers behind a TLS-terminating\n"
    "proxy or on a private network.";

constexpr const char* kServerTlsDoc =
    "Load the server certificate chain, the server private key and the CA certificate used to verify\n"
    "clients from PEM files. Returns ``None`` (an opaque success indicator): use it as a check that the\n"
    "PEM files exist and are readable. Raises ``PeerError`` naming the first file that cannot be read.";

constexpr const char* kClientTlsDoc =
    "Load the client certificate chain, the client private key and the CA certificate used to verify the\n"
    "server from PEM files. Returns ``None``; raises ``PeerError`` naming the first file that cannot be read.";

// "1.2.3.4:80" or "[::1]:80" as the listener address; nothing else (no host names, no bare addresses).
std::optional<std::string> parse_socket_address(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  unsigned char buffer[16];
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string inner(host.substr(1, host.size() - 2));
    if (inet_pton(AF_INET6, inner.c_str(), buffer) != 1) return std::nullopt;
  } else {
    std::string plain(host);
    if (inet_pton(AF_INET, plain.c_str(), buffer) != 1) return std::nullopt;
  }
  return std::string(text);
}

// Serves until the task is cancelled. The message of a failure becomes the future's PeerError.
asio::awaitable<Result<void, std::string>> serve_task(std::shared_ptr<ServerSlot> slot, std::string address) {
  std::optional<ServerValue> value;
  {
    std::lock_guard guard(slot->lock);
    value.swap(slot->value);
  }
  if (!value) co_return fail(std::string("server already consumed by serve()"));
  TRAVIK_INFO(kTarget, "starting travik peer gRPC server", diag::field("node_id", value->node_id),
              diag::field("addr", address));
  auto server = std::make_shared<core_peer::TravikPeerServer>(
      value->node_id, std::make_shared<core_peer::RegistrySessionRefs>(value->registry),
      core_peer::make_engine_invoker());
  auto running = core_peer::serve_peer(std::move(server), address);
  if (!running) co_return fail(core_peer::PeerError::transport("transport error").display());
  while (co_await runtime::sleep_for(std::chrono::hours(24))) {
  }
  // Cancelled: stop serving off the runtime, so calls still in progress can finish on its workers.
  std::thread([stopping = std::move(*running)]() mutable { stopping.reset(); }).detach();
  co_return Result<void, std::string>();
}

// A str or an os.PathLike of str; anything else is a TypeError naming the argument.
std::string arg_pem_path(nb::handle value, const char* name) {
  if (!PyUnicode_Check(value.ptr()) && !PyObject_HasAttrString(value.ptr(), "__fspath__"))
    bridge::raise_not_instance(value, "str", name);
  return bridge::arg_fs_path(value, name);
}

template <auto Loader>
void load_tls(nb::handle cert_pem_path, nb::handle key_pem_path, nb::handle ca_pem_path) {
  std::string cert = arg_pem_path(cert_pem_path, "cert_pem_path");
  std::string key = arg_pem_path(key_pem_path, "key_pem_path");
  std::string ca = arg_pem_path(ca_pem_path, "ca_pem_path");
  auto loaded = Loader(cert, key, ca);
  if (!loaded) raise_peer_error(loaded.error().display());
}

}  // namespace

void register_peer_server(nb::module_& m) {
  using Slot = std::shared_ptr<ServerSlot>;
  bridge::HandleClass<&PyTravikPeerServer::slot> cls(m, "TravikPeerServer", kClassDoc);
  cls.init(
         [](nb::handle node_id) {
           auto slot = std::make_shared<ServerSlot>();
           slot->value = ServerValue{bridge::arg_str(node_id, "node_id"),
                                     std::make_shared<travik::workflow::SessionRefRegistry>()};
           return slot;
         },
         nb::arg("node_id").none())
      .method(
          "with_session_refs",
          [](const Slot& slot, nb::handle registry) {
            auto shared = bridge::arg_instance<workflow::PySessionRegistryHandle>(registry, "registry").registry;
            std::unique_lock guard(slot->lock, std::try_to_lock);
            if (!guard.owns_lock()) raise_peer_error("server is currently being served");
            if (!slot->value) raise_peer_error("server already consumed by serve()");
            slot->value->registry = std::move(shared);
          },
          nb::arg("registry").none(), nb::sig("def with_session_refs(self, registry)"), kWithRefsDoc)
      .awaitable(
          "serve",
          [](const Slot& slot, nb::handle addr) {
            std::string text = bridge::arg_str(addr, "addr");
            auto address = parse_socket_address(text);
            if (!address)
              raise_peer_error(
                  fmt::format("invalid socket address {}: invalid socket address syntax", debug_quoted(text)));
            return serve_task(slot, std::move(*address));
          },
          [](Result<void, std::string> outcome) -> nb::object {
            if (!outcome) raise_peer_error(outcome.error());
            return nb::none();
          },
          nb::arg("addr").none(), nb::sig("def serve(self, addr)"), kServeDoc);
  // The repr reads nothing of the object, so it checks no receiver.
  cls.def("__repr__", [](nb::handle) { return "TravikPeerServer(...)"; });

  m.def("load_server_tls", &load_tls<&core_peer::tls::load_server_tls>, nb::arg("cert_pem_path").none(),
        nb::arg("key_pem_path").none(), nb::arg("ca_pem_path").none(),
        nb::sig("def load_server_tls(cert_pem_path, key_pem_path, ca_pem_path)"), kServerTlsDoc);
  m.def("load_client_tls", &load_tls<&core_peer::tls::load_client_tls>, nb::arg("cert_pem_path").none(),
        nb::arg("key_pem_path").none(), nb::arg("ca_pem_path").none(),
        nb::sig("def load_client_tls(cert_pem_path, key_pem_path, ca_pem_path)"), kClientTlsDoc);
}

}  // namespace travik::python::peer

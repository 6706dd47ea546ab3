// Python class TravikPeerServer and the TLS loaders load_server_tls / load_client_tls. A server object holds
// the core's pending server; serve() runs it in a runtime task until its future is cancelled.
#include <nanobind/nanobind.h>

#include <memory>
#include <string>

#include "peer/pending_server.h"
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

// Holds only a shared pointer. serve() passes the pointer itself to the core, while
// with_session_refs works on the pending server behind it.
struct PyTravikPeerServer {
  std::shared_ptr<core_peer::PendingPeerServer> slot;
};

constexpr const char* kPeerServerDoc =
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

// A str or an os.PathLike of str; anything else is a TypeError naming the argument.
std::string arg_pem_path(nb::handle value, const char* name) {
  // A bytes path is refused here, since bytes is not a str and has no `__fspath__`. An object that
  // does have `__fspath__` passes this test whatever that method returns, so judging the returned
  // path is left to arg_fs_path below.
  if (!PyUnicode_Check(value.ptr()) && !PyObject_HasAttrString(value.ptr(), "__fspath__"))
    bridge::raise_not_instance(value, "str", name);
  return bridge::arg_fs_path(value, name);
}

using PemPath = bridge::Via<&arg_pem_path>;

// The loader is a template argument so that both module functions share one body and one way of
// failing. The loaded material is dropped when the call ends and Python receives None. Nothing is
// handed on to a TravikPeerServer, whose serve() takes only an address.
template <auto Loader>
void load_tls(PemPath cert_pem_path, PemPath key_pem_path, PemPath ca_pem_path) {
  // The loader is called directly, not as an awaitable, so the Python caller waits until the files
  // have been read or one has failed.
  auto loaded = Loader(*cert_pem_path, *key_pem_path, *ca_pem_path);
  if (!loaded) raise_peer_error(loaded.error().display());
}

}  // namespace

void register_peer_server(nb::module_& m) {
  using Slot = std::shared_ptr<core_peer::PendingPeerServer>;
  // The class is bound to the `slot` member, so the callbacks below receive the shared pointer and
  // not the PyTravikPeerServer around it.
  bridge::HandleClass<&PyTravikPeerServer::slot> cls(m, "TravikPeerServer", kPeerServerDoc);
  cls.init(
         [](nb::handle node_id) {
           // `.none()` on the argument lets None through to arg_str, so None is judged there under
           // the name node_id and not by nanobind's own argument matching.
           return std::make_shared<core_peer::PendingPeerServer>(bridge::arg_str(node_id, "node_id"));
         },
         nb::arg("node_id").none())
      .method(
          "with_session_refs",
          [](const Slot& slot, nb::handle registry) {
            // `auto` makes a local copy of the registry handle. The move on the next line
            // therefore empties that copy, and the Python registry object keeps its own.
            auto shared = bridge::arg_instance<workflow::PySessionRegistryHandle>(registry, "registry").registry;
            auto replaced = slot->replace_registry(std::move(shared));
            // The replacement can be refused by the pending server. The refusal reaches Python as
            // PeerError with the core's text, so a caller must not assume the registry was swapped
            // unless this method returned normally.
            if (!replaced) raise_peer_error(replaced.error());
          },
          nb::arg("registry").none(), nb::sig("def with_session_refs(self, registry)"), kWithRefsDoc)
      .awaitable(
          "serve",
          [](const Slot& slot, nb::handle addr) {
            // The address is checked before PendingPeerServer::serve is called, so a malformed one
            // raises PeerError without the pending server being asked to start.
            auto address = core_peer::PendingPeerServer::check_address(bridge::arg_str(addr, "addr"));
            if (!address) raise_peer_error(address.error());
            return core_peer::PendingPeerServer::serve(slot, std::move(*address));
          },
          [](Result<void, std::string> outcome) -> nb::object {
            // Runs on the outcome once serving has ended. An error text becomes PeerError, and an
            // end without error resolves the awaitable to None.
            if (!outcome) raise_peer_error(outcome.error());
            return nb::none();
          },
          nb::arg("addr").none(), nb::sig("def serve(self, addr)"), kServeDoc);
  // The repr reads nothing of the object, so it checks no receiver.
  cls.def("__repr__", [](nb::handle) { return "TravikPeerServer(...)"; });

  bridge::def_function(m, "load_server_tls", &load_tls<&core_peer::tls::load_server_tls>,
                       nb::arg("cert_pem_path").none(), nb::arg("key_pem_path").none(), nb::arg("ca_pem_path").none(),
                       nb::sig("def load_server_tls(cert_pem_path, key_pem_path, ca_pem_path)"), kServerTlsDoc);
  bridge::def_function(m, "load_client_tls", &load_tls<&core_peer::tls::load_client_tls>,
                       nb::arg("cert_pem_path").none(), nb::arg("key_pem_path").none(), nb::arg("ca_pem_path").none(),
                       nb::sig("def load_client_tls(cert_pem_path, key_pem_path, ca_pem_path)"), kClientTlsDoc);
}

}  // namespace travik::python::peer

// Python class HttpPeerClient: the peer calls over HTTP/JSON, taking and returning the peer wire classes.
// Calls on one object run one at a time, in arrival order; each works on its own copy of the request.
#include <nanobind/nanobind.h>

#include <memory>
#include <string>

#include "peer/http_client.h"
#include "python/bridge/args.h"
#include "python/bridge/async_bridge.h"
#include "python/bridge/classes.h"
#include "python/bridge/handle_class.h"
#include "python/bridge/instance.h"
#include "python/families.h"
#include "python/peer/client_slot.h"
#include "python/peer/peer_records.h"

namespace travik::python::peer {
namespace {

using HttpSlot = ClientSlot<std::shared_ptr<core_peer::HttpPeerClient>>;

// Exposes the HTTP/JSON peer client as a Python handle around a shared call slot. new_http builds
// the client directly, and the RPC methods return awaitables that go through locked_call on that
// slot. Requests come in as wire record classes and are unwrapped before the call, and replies are
// wrapped again by wrap_or_raise, which also turns a failed outcome into PeerError.
struct PyHttpPeerClient {
  std::shared_ptr<HttpSlot> slot;
};

constexpr const char* kClassDoc =
    "HTTP/JSON peer client.\n\n"
    "Mirrors the method surface of `TravikPeerClient`, but speaks HTTP with JSON bodies to a peer (or a\n"
    "service imitating one) at `base_url`. Build instances with\n"
    "`HttpPeerClient.new_http(base_url, node_id)`; every RPC method is async.";

constexpr const char* kNewDoc =
    "Build a new HTTP/JSON peer client.\n\n"
    "A trailing slash of `base_url` is tolerated and trimmed before each request. `node_id` identifies\n"
    "this client in trace logs and is sent to the peer as the ``X-Travik-Peer-Node-Id`` header. No\n"
    "network I/O happens until the first RPC call.";

// The methods' "Raises" paragraph; `EXTRA` follows the status.
#define PEER_HTTP_RAISES(EXTRA)                                                                              \
  "Raises:\n    PeerError: If the request cannot be encoded, the HTTP call fails, the peer answers with a\n" \
  "        status other than 2xx" EXTRA ", or the reply cannot be decoded."

constexpr const char* kHttpInvokeDoc =
    "Invoke a sub-workflow on the connected peer.\n\nArgs:\n    request: A `SubWorkflowRequest`.\n\n"
    "Returns:\n    A `SubWorkflowResponse`.\n\n" PEER_HTTP_RAISES("");
// The macro pastes its argument between string literals, so it must itself be a literal. Here the
// sentence reads "a status other than 2xx (including the peer's not-found answer), or the reply
// cannot be decoded."
constexpr const char* kHttpDerefDoc =
    "Dereference a remote session ref by its UUID.\n\nArgs:\n    request: A `DerefRequest`.\n\n"
    "Returns:\n    A `DerefResponse` holding the value's serialized bytes.\n\n" PEER_HTTP_RAISES(
        " (including the peer's not-found answer)");
constexpr const char* kHttpReleaseDoc =
    "Release (drop) a remote session ref.\n\nArgs:\n    request: A `ReleaseRequest`.\n\n"
    "Returns:\n    A `ReleaseResponse`; `released` is False when the ref was already gone.\n\n" PEER_HTTP_RAISES("");

#undef PEER_HTTP_RAISES

using core_peer::PeerResult;

// The caller names Py and T is deduced from the outcome. Py must be brace-constructible from a T,
// as the record structs used below are.
template <class Py, class T>
nb::object wrap_or_raise(PeerResult<T>& outcome) {
  // A failure raises before Py is built. On success the value is moved out, so the caller's
  // outcome must not be read afterwards.
  return nb::cast(Py{value_or_raise(outcome)});
}

}  // namespace

void register_peer_http_client(nb::module_& m) {
  bridge::HandleClass<&PyHttpPeerClient::slot> cls(m, "HttpPeerClient", kClassDoc);
  // Called on the class, without a receiver, and returns the finished object rather than an
  // awaitable, unlike TravikPeerClient.connect.
  bridge::def_function(
      cls, "new_http",
      [](std::string base_url, std::string node_id) {
        // Runs within the Python call itself, so a failure to create the client surfaces at
        // new_http and not at the first RPC.
        auto client = core_peer::HttpPeerClient::create(std::move(base_url), std::move(node_id));
        // This has to leave by exception, since the next line takes the client out of the result
        // without another check.
        if (!client) raise_peer_error(client.error().display());
        // A new slot for each object: calls on one client wait for each other, while two clients
        // built for the same base_url run independently.
        return PyHttpPeerClient{std::make_shared<HttpSlot>(std::move(*client))};
      },
      nb::arg("base_url").none(), nb::arg("node_id").none(), nb::sig("def new_http(base_url, node_id)"), kNewDoc);
  using Client = core_peer::HttpPeerClient;
  // The method names match TravikPeerClient, but the argument and result types of deref and
  // release do not. Code that switches between the two clients must wrap its UUIDs in request
  // records and unwrap the replies.
  cls.awaitable(
         "invoke_sub_workflow",
         [](const std::shared_ptr<HttpSlot>& slot, nb::handle request) {
           // The whole record goes to the core, unlike the two calls below, which pass on a single
           // field.
           return locked_call(slot, &Client::invoke_sub_workflow,
                              bridge::arg_instance<PySubWorkflowRequest>(request, "request").record);
         },
         [](PeerResult<core_peer::SubWorkflowResponse> outcome) {
           // Only the Python record type is spelled out; the core response type follows from the
           // outcome.
           return wrap_or_raise<PySubWorkflowResponse>(outcome);
         },
         nb::arg("request").none(), nb::sig("def invoke_sub_workflow(self, request)"), kHttpInvokeDoc)
      .awaitable(
          "deref_session_ref",
          [](const std::shared_ptr<HttpSlot>& slot, nb::handle request) {
            // Only ref_uuid is handed on from the request. A field added to DerefRequest would not
            // reach the peer until it is passed here too.
            return locked_call(slot, &Client::deref_session_ref,
                               bridge::arg_instance<PyDerefRequest>(request, "request").record.ref_uuid);
          },
          [](PeerResult<core_peer::DerefResponse> outcome) { return wrap_or_raise<PyDerefResponse>(outcome); },
          nb::arg("request").none(), nb::sig("def deref_session_ref(self, request)"), kHttpDerefDoc)
      .awaitable(
          "release_session_ref",
          [](const std::shared_ptr<HttpSlot>& slot, nb::handle request) {
            // Also passes ref_uuid alone. The reply is a ReleaseResponse record instead of the
            // bare bool of the gRPC client, so callers must test its released field: the object
            // itself does not tell whether the ref was found.
            return locked_call(slot, &Client::release_session_ref,
                               bridge::arg_instance<PyReleaseRequest>(request, "request").record.ref_uuid);
          },
          [](PeerResult<core_peer::ReleaseResponse> outcome) { return wrap_or_raise<PyReleaseResponse>(outcome); },
          nb::arg("request").none(), nb::sig("def release_session_ref(self, request)"), kHttpReleaseDoc);
  // The repr reads nothing of the object, so it checks no receiver.
  cls.def("__repr__", [](nb::handle) { return "HttpPeerClient(...)"; });
}

}  // namespace travik::python::peer

// Python class TravikPeerClient (the gRPC peer client) and the function resolve_peer_token. Calls on one
// object run one at a time: each holds the object's one-permit lock from encoding to decoding, waiters
// served in arrival order; a call in flight keeps the connection alive on its own.
#include <nanobind/nanobind.h>

#include <memory>
#include <string>

#include "peer/grpc_client.h"
#include "peer/peer_token.h"
#include "python/bridge/args.h"
#include "python/bridge/async_bridge.h"
#include "python/bridge/classes.h"
#include "python/bridge/handle_class.h"
#include "python/bridge/instance.h"
#include "python/bridge/py_text.h"
#include "python/families.h"
#include "python/peer/client_slot.h"
#include "python/peer/peer_records.h"

namespace travik::python::peer {
namespace {

using Slot = ClientSlot<std::unique_ptr<core_peer::TravikPeerClient>>;

// Exposes the gRPC peer client as a Python handle around a shared call slot, plus a function that
// reads the peer token. connect awaits the core connection and wraps the client in a new slot.
// Each RPC then converts its argument, passes the slot and a member function pointer to
// locked_call, and has its outcome unpacked by a converter. Failures travel as PeerResult values
// through the coroutines and become PeerError only in those converters.
struct PyTravikPeerClient {
  std::shared_ptr<Slot> slot;
};

constexpr const char* kClientDoc =
    "Client handle for talking to a remote `TravikPeerServer`.\n\n"
    "Construct with `TravikPeerClient.connect(endpoint, node_id)`. All RPC\n"
    "methods are async and return Python coroutines.";

constexpr const char* kConnectDoc =
    "Open a connection to the peer at `endpoint`.\n\n"
    "Args:\n"
    "    endpoint: gRPC URI of the peer, e.g. ``\"http://peer-host:7443\"``.\n"
    "    node_id: Identifier of *this* client used for trace logs.\n\n"
    "Returns:\n"
    "    A connected `TravikPeerClient`.\n\n"
    "Raises:\n"
    "    PeerError: If the endpoint URI is invalid or the connection\n"
    "        cannot be established.";

constexpr const char* kInvokeDoc =
    "Invoke a sub-workflow on the connected peer.\n\n"
    "Args:\n"
    "    request: A `SubWorkflowRequest`.\n\n"
    "Returns:\n"
    "    A `SubWorkflowResponse`.\n\n"
    "Raises:\n"
    "    PeerError: If the request cannot be encoded, the RPC fails,\n"
    "        or the response cannot be decoded.";

constexpr const char* kDerefDoc =
    "Dereference a remote session ref by its UUID. Returns the raw\n"
    "serialized bytes of the underlying value.\n\n"
    "Args:\n"
    "    ref_uuid: A UUID string identifying the registry entry on the\n"
    "        origin node.\n\n"
    "Returns:\n"
    "    The raw bytes returned by the origin node's serializer.\n\n"
    "Raises:\n"
    "    PeerError: On encoding or transport errors, including the peer's\n"
    "        not-found answer.";

constexpr const char* kReleaseDoc =
    "Release (drop) a remote session ref. Returns ``True`` if the ref was\n"
    "found and released, ``False`` if it was already gone.\n\n"
    "Args:\n"
    "    ref_uuid: A UUID string identifying the registry entry on the\n"
    "        origin node.\n\n"
    "Raises:\n"
    "    PeerError: On encoding or transport errors.";

constexpr const char* kTokenDoc =
    "Read the peer authentication token from the environment.\n\n"
    "Returns the value of ``TRAVIK_PEER_TOKEN`` when it is set to a non-empty string, and ``None`` otherwise.";

using core_peer::PeerResult;

// The strings are taken by value because the coroutine starts suspended and may run after the
// caller's arguments are gone; references would dangle.
asio::awaitable<PeerResult<std::unique_ptr<core_peer::TravikPeerClient>>> connect_task(std::string endpoint,
                                                                                       std::string node_id) {
  // A failed connection is returned as a value here, not thrown; the converter given to
  // to_python_awaitable raises it.
  co_return co_await core_peer::TravikPeerClient::connect(std::move(endpoint), std::move(node_id));
}

}  // namespace

void register_peer_grpc_client(nb::module_& m) {
  bridge::HandleClass<&PyTravikPeerClient::slot> cls(m, "TravikPeerClient", kClientDoc);
  // Bound without a receiver: connect is called on the class and is what produces the instance.
  bridge::def_function(
      cls, "connect",
      [](std::string endpoint, std::string node_id) {
        return bridge::to_python_awaitable(
            connect_task(std::move(endpoint), std::move(node_id)),
            [](PeerResult<std::unique_ptr<core_peer::TravikPeerClient>> outcome) {
              // value_or_raise returns a reference into outcome, so the move into a local takes
              // over the client. A failure raises here, before any slot or Python object exists.
              auto client = std::move(value_or_raise(outcome));
              // Each connect makes its own slot, so calls are ordered within one Python object;
              // two clients connected to the same endpoint do not wait for each other.
              return nb::cast(PyTravikPeerClient{std::make_shared<Slot>(std::move(client))});
            });
      },
      nb::arg("endpoint").none(), nb::arg("node_id").none(), nb::sig("def connect(endpoint, node_id)"), kConnectDoc);
  using Client = core_peer::TravikPeerClient;
  cls.awaitable(
         "invoke_sub_workflow",
         [](const std::shared_ptr<Slot>& slot, nb::handle request) {
           // The request is checked while the arguments are evaluated, before locked_call is
           // entered, so a refused object never takes a place among the waiting calls.
           return locked_call(slot, &Client::invoke_sub_workflow,
                              bridge::arg_instance<PySubWorkflowRequest>(request, "request").record);
         },
         [](PeerResult<core_peer::SubWorkflowResponse> outcome) {
           // The response is moved out of outcome into the Python record, so outcome must not be
           // read after this.
           return nb::cast(PySubWorkflowResponse{value_or_raise(outcome)});
         },
         nb::arg("request").none(), nb::sig("def invoke_sub_workflow(self, request)"), kInvokeDoc)
      .awaitable(
          "deref_session_ref",
          [](const std::shared_ptr<Slot>& slot, nb::handle ref_uuid) {
            // Takes the UUID itself, where HttpPeerClient takes a DerefRequest. It is converted
            // before locked_call, so a refused value starts no call.
            return locked_call(slot, &Client::deref_session_ref, arg_ref_uuid(ref_uuid, "ref_uuid"));
          },
          [](PeerResult<std::string> outcome) {
            // The reference points at the string inside outcome, which is this converter's own
            // parameter and lives until the bytes object is built.
            const std::string& payload = value_or_raise(outcome);
            // The length is passed explicitly, so zero bytes within the payload are kept and an
            // empty payload gives empty bytes.
            return nb::bytes(payload.data(), payload.size());
          },
          nb::arg("ref_uuid").none(), nb::sig("def deref_session_ref(self, ref_uuid)"), kDerefDoc)
      .awaitable(
          "release_session_ref",
          [](const std::shared_ptr<Slot>& slot, nb::handle ref_uuid) {
            // The outcome has two levels: a result holding false comes back as Python False, while
            // a result holding an error raises PeerError. A ref that is already gone is therefore
            // an answer, not an exception.
            return locked_call(slot, &Client::release_session_ref, arg_ref_uuid(ref_uuid, "ref_uuid"));
          },
          [](PeerResult<bool> outcome) { return nb::bool_(value_or_raise(outcome)); }, nb::arg("ref_uuid").none(),
          nb::sig("def release_session_ref(self, ref_uuid)"), kReleaseDoc);
  // The repr reads nothing of the object, so it checks no receiver.
  cls.def("__repr__", [](nb::handle) { return "TravikPeerClient(...)"; });

  // A plain function, not an awaitable: the core is asked when Python calls it, and a missing
  // token comes back as None.
  m.def(
      "resolve_peer_token", [] { return bridge::py_optional_str(core_peer::resolve_peer_token()); },
      nb::sig("def resolve_peer_token()"), kTokenDoc);
}

}  // namespace travik::python::peer

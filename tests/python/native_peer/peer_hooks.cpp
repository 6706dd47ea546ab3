// Test hooks for the peer service: a native peer server on loopback over the test workflows of
// tests/cpp/support/peer_fake.h (or over the workflow engine with one registered native step), and one-shot calls of
// the native gRPC client (the GIL is released while they wait). Client failures raise RuntimeError with the PeerError
// text.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "../../cpp/support/peer_fake.h"
#include "../../cpp/support/workflow_fixture.h"
#include "peer/engine_invoker.h"
#include "base/runtime/runtime.h"
#include "peer/grpc_client.h"
#include "peer/grpc_server.h"
#include "testing_registry.h"

namespace travik::testing {
namespace {

namespace nb = nanobind;

// A native step for the engine-backed server: the run's result is 42.
workflow::StepRegistration engine_answer_step() {
  // The handler ignores its input, so the result does not depend on what the client sent.
  return relay("engine_answer", "travik::StartEvent", [](const Json&) { return stop(Json(42)); });
}

// `refs` is the same object the server uses, so a test can file or look up an entry without going
// over the network. Members are destroyed in reverse order, so the running server goes before this
// handle's share of the refs.
struct PeerServeHandle {
  std::shared_ptr<peer::SessionRefs> refs;
  std::unique_ptr<peer::RunningPeerServer> running;
};

// Both directions pass the size explicitly, so payloads with zero bytes in them are kept whole.
nb::bytes to_bytes(const std::string& bytes) { return nb::bytes(bytes.data(), bytes.size()); }
std::string from_bytes(const nb::bytes& bytes) { return std::string(bytes.c_str(), bytes.size()); }

// Text that is not a UUID raises ValueError, which keeps a bad argument apart from the
// RuntimeError of a failed peer call.
Uuid parse_key(const std::string& text) {
  auto key = Uuid::parse(text);
  if (!key) throw nb::value_error(key.error().c_str());
  return *key;
}

// Throws a plain C++ exception, so it can be used while the GIL is released: unwinding takes the
// GIL back before nanobind turns the exception into RuntimeError.
template <class T>
T value_or_raise(peer::PeerResult<T> result) {
  if (!result) throw std::runtime_error(result.error().display());
  return std::move(*result);
}

// Makes a new client for each call and blocks until the connection attempt is finished, so callers
// release the GIL first. A failed connection raises here, before any request is sent.
std::unique_ptr<peer::TravikPeerClient> connect(const std::string& endpoint, std::optional<std::string> token) {
  return value_or_raise(runtime::block_on(peer::TravikPeerClient::connect(endpoint, "pytest", std::move(token))));
}

Registrar peer_hooks([](nb::module_& m) {
  nb::class_<PeerServeHandle>(m, "PeerServeHandle")
      .def_prop_ro("port", [](const PeerServeHandle& h) { return h.running->port(); })
      .def("add_ref",
           [](PeerServeHandle& h, nb::bytes payload) {
             // Files the payload directly in the shared refs and returns the key as text, ready
             // for has_ref or a client call. In has_ref a null entry means the key is not held.
             return runtime::block_on(h.refs->insert(std::make_shared<Blob>(from_bytes(payload)))).to_string();
           })
      .def("has_ref", [](PeerServeHandle& h,
                         const std::string& key) { return runtime::block_on(h.refs->get(parse_key(key))) != nullptr; })
      .def("stop", [](PeerServeHandle& h) {
        // Other Python threads can run while the shutdown is waited for.
        nb::gil_scoped_release release;
        h.running->shutdown();
      });

  m.def(
      "peer_serve",
      [](std::optional<std::string> token, bool engine) {
        // Held by a unique_ptr until the end, so a server that fails to start frees the handle
        // when the exception passes.
        auto handle = std::make_unique<PeerServeHandle>();
        std::shared_ptr<peer::SubWorkflowInvoker> invoker;
        if (engine) {
          // The workflow engine behind the server, with one registered native step ("engine_answer").
          workflow::register_step_builder("engine_answer", engine_answer_step);
          // The engine variant needs refs backed by a session registry; the fake one below uses
          // the plain class. Both are kept through the base pointer, so the rest of the set-up is
          // shared.
          handle->refs = std::make_shared<peer::RegistrySessionRefs>(std::make_shared<workflow::SessionRefRegistry>());
          invoker = peer::make_engine_invoker();
        } else {
          handle->refs = std::make_shared<peer::SessionRefs>();
          invoker = std::make_shared<FakeInvoker>();
        }
        // Gets a share of the same refs as the handle, which is why add_ref on the handle is seen
        // by remote calls.
        auto server = std::make_shared<peer::TravikPeerServer>("native-node", handle->refs, std::move(invoker));
        // Port 0 lets the system pick a free port, so servers in parallel tests do not collide;
        // the test reads the real one from the `port` property.
        handle->running = value_or_raise(peer::serve_peer(server, "127.0.0.1:0", peer::PeerServeOptions{token}));
        // Gives up ownership to Python, which deletes the handle under the take_ownership policy
        // below; the two must stay together.
        return handle.release();
      },
      nb::arg("token").none() = nb::none(), nb::arg("engine") = false, nb::rv_policy::take_ownership);

  // The peer_gate runs of this process: how many wait, and the call that lets them all end.
  m.def("peer_gate_waiters", [] { return fake_gate_waiters.load(); });
  // Runs blocked at the gate hold their callers until this is called, so a test waits for the
  // expected number of waiters first.
  m.def("peer_open_gate", [] { open_fake_gate(); });

  // (result_json or None, error or None, [(key, origin_node_id, type_tag, created_at_epoch_ms)], envelope_version)
  m.def(
      "peer_client_invoke",
      [](const std::string& endpoint, const std::string& workflow_name, std::vector<std::string> step_ids,
         nb::bytes input_json, std::optional<std::uint64_t> timeout_secs, std::optional<std::string> token) {
        // Built before the GIL is released, because reading the input bytes touches a Python
        // object.
        peer::SubWorkflowRequest request{peer::ENVELOPE_VERSION, workflow_name, std::move(step_ids),
                                         from_bytes(input_json), timeout_secs};
        // Declared outside the block so that it outlives the guard: the call fills it without the
        // GIL, and the Python values are made from it once the GIL is held again.
        peer::SubWorkflowResponse reply;
        {
          nb::gil_scoped_release release;
          auto client = connect(endpoint, std::move(token));
          reply = value_or_raise(runtime::block_on(client->invoke_sub_workflow(std::move(request))));
        }
        std::vector<std::tuple<std::string, std::string, std::string, std::uint64_t>> refs;
        for (const auto& [key, d] : reply.remote_refs)
          refs.emplace_back(key.to_string(), d.origin_node_id, d.type_tag, d.created_at_epoch_ms);
        // An absent result becomes None, while an empty one stays an empty bytes object.
        nb::object result = reply.result_json ? nb::object(to_bytes(*reply.result_json)) : nb::none();
        return nb::make_tuple(result, reply.error, refs, reply.envelope_version);
      },
      nb::arg("endpoint"), nb::arg("workflow_name"), nb::arg("step_ids"), nb::arg("input_json"),
      nb::arg("timeout_secs").none() = nb::none(), nb::arg("token").none() = nb::none());

  m.def(
      "peer_client_deref",
      [](const std::string& endpoint, const std::string& key, std::optional<std::string> token) {
        // Parsed before connecting, so a malformed key fails without any network traffic.
        Uuid parsed = parse_key(key);
        // A C++ string carries the payload out of the block, as a bytes object cannot be made
        // without the GIL.
        std::string payload;
        {
          nb::gil_scoped_release release;
          auto client = connect(endpoint, std::move(token));
          payload = value_or_raise(runtime::block_on(client->deref_session_ref(parsed)));
        }
        return to_bytes(payload);
      },
      nb::arg("endpoint"), nb::arg("key"), nb::arg("token").none() = nb::none());

  m.def(
      "peer_client_release",
      [](const std::string& endpoint, const std::string& key, std::optional<std::string> token) {
        Uuid parsed = parse_key(key);
        // No inner block is needed here: the guard ends when the lambda returns, before nanobind
        // converts the result.
        nb::gil_scoped_release release;
        auto client = connect(endpoint, std::move(token));
        return value_or_raise(runtime::block_on(client->release_session_ref(parsed)));
      },
      nb::arg("endpoint"), nb::arg("key"), nb::arg("token").none() = nb::none());
});

}  // namespace
}  // namespace travik::testing

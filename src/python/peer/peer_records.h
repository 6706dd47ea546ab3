#pragma once
// The Python peer wire classes' wrapper structs, shared by the classes (wire_classes.cpp) and the clients
// that hand replies back (grpc_client.cpp, http_client.cpp), and the one way peer failures reach Python.

#include <nanobind/nanobind.h>

#include <string_view>

#include "base/uuid.h"
#include "peer/envelope.h"

namespace travik::python::peer {

namespace nb = nanobind;
namespace core_peer = travik::peer;

struct PySubWorkflowRequest {
  core_peer::SubWorkflowRequest record;
};
struct PySubWorkflowResponse {
  core_peer::SubWorkflowResponse record;
};
struct PyDerefRequest {
  core_peer::DerefRequest record;
};
struct PyDerefResponse {
  core_peer::DerefResponse record;
};
struct PyReleaseRequest {
  core_peer::ReleaseRequest record;
};
struct PyReleaseResponse {
  core_peer::ReleaseResponse record;
};
struct PyPeerRemoteRefDescriptor {
  core_peer::PeerRemoteRefDescriptor record;
};

// Raises the module's PeerError with `message`. Lock held.
[[noreturn]] void raise_peer_error(std::string_view message);
// A `ref_uuid` argument: a str in one of the standard UUID forms; otherwise TypeError naming the argument,
// or PeerError "invalid UUID: {}". Lock held.
[[nodiscard]] Uuid arg_ref_uuid(nb::handle value, const char* name);

}  // namespace travik::python::peer

#pragma once
// The Python peer wire classes' wrapper structs, shared by the classes (wire_classes.cpp) and the clients
// that hand replies back (grpc_client.cpp, http_client.cpp), and the one way peer failures reach Python.

#include <nanobind/nanobind.h>

#include <string_view>

#include "base/uuid.h"
#include "peer/envelope.h"

namespace travik::python::peer {

namespace nb = nanobind;
namespace core = travik::peer;

struct PySubWorkflowRequest {
  core::SubWorkflowRequest record;
};
struct PySubWorkflowResponse {
  core::SubWorkflowResponse record;
};
struct PyDerefRequest {
  core::DerefRequest record;
};
struct PyDerefResponse {
  core::DerefResponse record;
};
struct PyReleaseRequest {
  core::ReleaseRequest record;
};
struct PyReleaseResponse {
  core::ReleaseResponse record;
};
struct PyPeerRemoteRefDescriptor {
  core::PeerRemoteRefDescriptor record;
};

// Raises the module's PeerError with `message`. Lock held.
[[noreturn]] void raise_peer_error(std::string_view message);
// A `ref_uuid` argument: a str in one of the standard UUID forms; otherwise TypeError naming the argument,
// or PeerError "invalid UUID: {}". Lock held.
[[nodiscard]] Uuid arg_ref_uuid(nb::handle value, const char* name);

}  // namespace travik::python::peer

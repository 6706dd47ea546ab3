/*
 * Lets gRPC's call and handler templates carry a plain payload string as their message type. The
 * SerializationTraits specialization is chosen at compile time: sending encodes the payload into a
 * single slice, receiving decodes the incoming slices back into a payload. Client and server both
 * take their paths from method_path, so the two ends agree on the names.
 */
#pragma once
// The peer service's message and method names for gRPC's templated call and handler code: the message goes to
// and from gRPC's byte buffers through the wire codec (postcard_wire.h) instead of protobuf.

#include <grpc/slice.h>
#include <grpcpp/impl/serialization_traits.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>
#include <grpcpp/support/status.h>

#include <string>
#include <vector>

#include "net/grpc/library/postcard_wire.h"
#include "net/grpc/transport.h"

namespace travik::net::grpc {

struct Postcard {
  std::string payload;
};

// The paths are string literals, so the pointers stay valid however long gRPC's method objects
// keep them.
inline const char* method_path(PeerMethod method) {
  switch (method) {
    case PeerMethod::InvokeSubWorkflow: return "/travik.peer.v1.TravikPeer/InvokeSubWorkflow";
    case PeerMethod::StreamSubWorkflowEvents: return "/travik.peer.v1.TravikPeer/StreamSubWorkflowEvents";
    case PeerMethod::DerefSessionRef: return "/travik.peer.v1.TravikPeer/DerefSessionRef";
    case PeerMethod::ReleaseSessionRef: return "/travik.peer.v1.TravikPeer/ReleaseSessionRef";
  }
  return "";
}

}  // namespace travik::net::grpc

template <>
class grpc::SerializationTraits<travik::net::grpc::Postcard, void> {
 public:
  static Status Serialize(const travik::net::grpc::Postcard& message, ByteBuffer* buffer, bool* own_buffer) {
    namespace wire = travik::net::grpc::wire;
    *own_buffer = true;
    // The slice starts uninitialized, so encode_to must fill exactly encoded_size bytes.
    grpc_slice raw = grpc_slice_malloc(wire::encoded_size(message.payload));
    wire::encode_to(message.payload, reinterpret_cast<char*>(GRPC_SLICE_START_PTR(raw)));
    // Takes over the reference grpc_slice_malloc returned; adding another would leak the memory.
    Slice slice(raw, Slice::STEAL_REF);
    ByteBuffer filled(&slice, 1);
    buffer->Swap(&filled);
    return Status::OK;
  }

  // A malformed message is the status protobuf's reader gives for one.
  static Status Deserialize(ByteBuffer* buffer, travik::net::grpc::Postcard* message) {
    if (buffer == nullptr) return Status(StatusCode::INTERNAL, "No payload");
    std::vector<Slice> slices;
    if (!buffer->Dump(&slices).ok()) return Status(StatusCode::INTERNAL, "Couldn't initialize byte buffer reader");
    bool read = false;
    // The decoder needs contiguous bytes: one slice is read in place, while slices of, say, 3 and
    // 5 bytes are first joined into 8.
    if (slices.size() == 1) {
      read = travik::net::grpc::wire::decode(
          std::string_view(reinterpret_cast<const char*>(slices[0].begin()), slices[0].size()), message->payload);
    } else {
      std::string joined;
      for (const auto& slice : slices) joined.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
      read = travik::net::grpc::wire::decode(joined, message->payload);
    }
    buffer->Clear();
    return read ? Status::OK : Status(StatusCode::INTERNAL, "");
  }
};

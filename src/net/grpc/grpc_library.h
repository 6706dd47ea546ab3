#pragma once
// Loading libtravik_grpc, the gRPC transport (transport.h), on first use: from the folder of the module the
// core is linked into, never from the library search path.

#include <string>

#include "base/result.h"
#include "net/grpc/transport.h"

namespace travik::net::grpc {

inline constexpr const char* GRPC_LIBRARY_NAME = "libtravik_grpc.so";

// The transport, loaded once per process and kept for good; a failure (the library missing, not loadable or
// of another version) is the text saying so, and a later call tries again.
[[nodiscard]] Result<Transport*, std::string> grpc_transport();

// Loads the library at `path` (tests give a path of their own).
[[nodiscard]] Result<Transport*, std::string> load_grpc_transport(const std::string& path);

}  // namespace travik::net::grpc

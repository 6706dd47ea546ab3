// libtravik_grpc's one exported function.
#include "net/grpc/library/library.h"

namespace travik::net::grpc {
namespace {

// Holds no state of its own, so one instance can serve every caller; what each method creates
// belongs to the caller.
class GrpcTransport final : public Transport {
 public:
  std::unique_ptr<PeerChannel> peer_channel(const std::string& target) override { return make_peer_channel(target); }
  std::unique_ptr<PeerServer> serve_peer(std::shared_ptr<PeerHandlers> handlers, const std::string& address) override {
    return start_peer_server(std::move(handlers), address);
  }
  std::unique_ptr<OtlpChannel> otlp_channel(const std::string& authority, bool tls) override {
    return make_otlp_channel(authority, tls);
  }
};

}  // namespace
}  // namespace travik::net::grpc

// The version is compared before the caller makes any virtual call, since another version's
// Transport may have a different layout. The static instance stays owned by the library.
extern "C" __attribute__((visibility("default"))) travik::net::grpc::Transport* travik_grpc_transport(int version) {
  static travik::net::grpc::GrpcTransport transport;
  return version == travik::net::grpc::TRANSPORT_VERSION ? &transport : nullptr;
}

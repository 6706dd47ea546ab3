#pragma once
// The pieces of libtravik_grpc, gathered by its entry point (entry.cpp).

#include <memory>
#include <string>

#include "net/grpc/transport.h"

namespace travik::net::grpc {

std::unique_ptr<PeerChannel> make_peer_channel(const std::string& target);
std::unique_ptr<PeerServer> start_peer_server(std::shared_ptr<PeerHandlers> handlers, const std::string& address);
std::unique_ptr<OtlpChannel> make_otlp_channel(const std::string& authority, bool tls);

}  // namespace travik::net::grpc

// A pending peer server: the listener addresses it accepts, and its value taken by the first serve, after
// which a second serve and a registry swap are refused with the same text.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/runtime/runtime.h"
#include "peer/grpc_server.h"
#include "peer/pending_server.h"
#include "support/peer_fake.h"

namespace travik::peer {
namespace {

TEST(PeerPendingServer, ListenerAddresses) {
  struct Case {
    const char* text;
    bool accepted;
  };
  const Case cases[] = {
      {"127.0.0.1:0", true},     {"0.0.0.0:7443", true},
      {"[::1]:7443", true},      {"1.2.3.4:65535", true},
      {"1.2.3.4:65536", false},  {"1.2.3.4:", false},
      {"1.2.3.4:123456", false}, {"1.2.3.4:8a", false},
      {"1.2.3.4", false},        {"localhost:80", false},
      {"::1:80", false},         {"[1.2.3.4]:80", false},
      {"[::1]:-1", false},       {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_socket_address(c.text).has_value(), c.accepted) << c.text;
  EXPECT_EQ(PendingPeerServer::check_address("[::1]:7443").value(), "[::1]:7443");
  EXPECT_EQ(PendingPeerServer::check_address("host:80").error(),
            "invalid socket address \"host:80\": invalid socket address syntax");
}

TEST(PeerPendingServer, ServesAtMostOnce) {
  auto pending = std::make_shared<PendingPeerServer>("node-a");
  ASSERT_TRUE(pending->replace_registry(std::make_shared<workflow::SessionRefRegistry>()).has_value());

  // The port is taken, so the first serve ends at once, having taken the value all the same.
  auto other = std::make_shared<TravikPeerServer>("n", std::make_shared<SessionRefs>(),
                                                  std::make_shared<testing::FakeInvoker>());
  auto running = std::move(*serve_peer(other, "127.0.0.1:0", PeerServeOptions{}));
  const std::string taken = "127.0.0.1:" + std::to_string(running->port());
  EXPECT_EQ(runtime::block_on(PendingPeerServer::serve(pending, taken)).error(),
            "grpc transport error: transport error");

  EXPECT_EQ(runtime::block_on(PendingPeerServer::serve(pending, taken)).error(), "server already consumed by serve()");
  EXPECT_EQ(pending->replace_registry(std::make_shared<workflow::SessionRefRegistry>()).error(),
            "server already consumed by serve()");
}

}  // namespace
}  // namespace travik::peer

// The gRPC client against the gRPC server on loopback: invocation, deref and release, status rendering,
// connection failures and the peer token.
#include <gtest/gtest.h>

#include <cctype>

#include <future>
#include <thread>

#include "base/runtime/runtime.h"
#include "peer/endpoint_uri.h"
#include "peer/grpc_client.h"
#include "peer/grpc_server.h"
#include "support/peer_fake.h"

namespace travik::peer {
namespace {

using testing::Blob;

class PeerGrpcTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  void start(PeerServeOptions options) {
    running.reset();
    auto served = serve_peer(server, "127.0.0.1:0", std::move(options));
    ASSERT_TRUE(served.has_value()) << served.error().display();
    running = std::move(*served);
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(running->port()); }

  std::unique_ptr<TravikPeerClient> connect(std::optional<std::string> token = std::nullopt) {
    auto client = runtime::block_on(TravikPeerClient::connect(endpoint(), "caller", std::move(token)));
    EXPECT_TRUE(client.has_value()) << client.error().display();
    return client ? std::move(*client) : nullptr;
  }

  std::shared_ptr<SessionRefs> refs = std::make_shared<SessionRefs>();
  std::shared_ptr<TravikPeerServer> server =
      std::make_shared<TravikPeerServer>("node-b", refs, std::make_shared<testing::FakeInvoker>());
  std::unique_ptr<RunningPeerServer> running;
};

TEST_F(PeerGrpcTest, InvokeDerefRelease) {
  auto client = connect();
  ASSERT_TRUE(client);
  SubWorkflowRequest request{1, "wf", {"peer_make_ref"}, R"({"n":7})", 30};
  auto reply = runtime::block_on(client->invoke_sub_workflow(request));
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  EXPECT_EQ(reply->result_json, "null");
  ASSERT_EQ(reply->remote_refs.size(), 1u);
  Uuid key = reply->remote_refs.begin()->first;
  EXPECT_EQ(reply->remote_refs.begin()->second.origin_node_id, "node-b");

  auto payload = runtime::block_on(client->deref_session_ref(key));
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(*payload, R"({"n":7})");
  EXPECT_EQ(runtime::block_on(client->release_session_ref(key)).value(), true);
  EXPECT_EQ(runtime::block_on(client->release_session_ref(key)).value(), false);

  auto gone = runtime::block_on(client->deref_session_ref(key));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().display(),
            "grpc transport error: code: 'Some requested entity was not found', message: \"session ref " +
                key.to_string() + " not found\"");

  // A failed run is a reply, not an error; a request the server refuses is a Transport error.
  auto failed = runtime::block_on(client->invoke_sub_workflow({1, "wf", {"peer_fail"}, "{}", std::nullopt}));
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->error, "workflow error: step 'peer_fail' failed: boom");
  auto v7 = runtime::block_on(client->invoke_sub_workflow({7, "wf", {"peer_echo"}, "{}", std::nullopt}));
  EXPECT_EQ(v7.error().display(),
            "grpc transport error: code: 'The system is not in a state required for the operation's execution', "
            "message: \"envelope version 7 is newer than supported 1\"");
}

TEST_F(PeerGrpcTest, ConnectFailures) {
  struct Case {
    std::string endpoint;
    std::string text;
  };
  // A port that was just listening and is now closed refuses connections.
  auto closed = serve_peer(server, "127.0.0.1:0", PeerServeOptions{});
  int closed_port = (*closed)->port();
  closed->reset();
  for (const auto& c : std::vector<Case>{
           {"", "empty string"},
           {"http://local host:1", "invalid uri character"},
           {"http://127.0.0.1:99999", "invalid port"},
           {"http://127.0.0.1:" + std::to_string(closed_port), "transport error"},
           {"https://127.0.0.1:" + std::to_string(running->port()), "transport error"},
       }) {
    auto client = runtime::block_on(TravikPeerClient::connect(c.endpoint, "n", std::nullopt));
    ASSERT_FALSE(client.has_value()) << c.endpoint;
    EXPECT_EQ(client.error().kind(), PeerError::Kind::Transport);
    EXPECT_EQ(client.error().text(), c.text) << c.endpoint;
  }
}

TEST_F(PeerGrpcTest, StatusRendering) {
  EXPECT_EQ(render_grpc_status(12, ""), "code: 'Operation is not implemented or not supported'");
  EXPECT_EQ(render_grpc_status(3, "a \"q\"\n"),
            "code: 'Client specified an invalid argument', message: \"a \\\"q\\\"\\n\"");
  EXPECT_EQ(render_grpc_status(16, "x"),
            "code: 'The request does not have valid authentication credentials', message: \"x\"");
}

TEST_F(PeerGrpcTest, RepliesAboveFourMebibytesAreOutOfRange) {
  // 5 MiB of payload: the envelope is 1 + 4 + 5242880 bytes, the reply message 1 + 4 + 5242885.
  auto key = runtime::block_on(refs->insert(std::make_shared<Blob>(std::string(5u << 20, 'x'))));
  auto client = connect();
  ASSERT_TRUE(client);
  EXPECT_EQ(runtime::block_on(client->deref_session_ref(key)).error().display(),
            "grpc transport error: code: 'Operation was attempted past the valid range', message: \"Error, decoded "
            "message length too large: found 5242890 bytes, the limit is: 4194304 bytes\"");
  // Just under the limit still arrives.
  auto fits = runtime::block_on(refs->insert(std::make_shared<Blob>(std::string((4u << 20) - 64, 'y'))));
  EXPECT_EQ(runtime::block_on(client->deref_session_ref(fits)).value().size(), (4u << 20) - 64);
  // Other statuses pass unchanged.
  EXPECT_EQ(reply_limit_status(8, "quota"), (std::pair<int, std::string>{8, "quota"}));
}

TEST_F(PeerGrpcTest, TokenIsRequiredWhenConfigured) {
  start(PeerServeOptions{"s3cret"});
  auto key = runtime::block_on(refs->insert(std::make_shared<Blob>("b")));
  const char* refusal =
      "grpc transport error: code: 'The request does not have valid authentication credentials', message: "
      "\"missing or invalid peer token\"";
  for (std::optional<std::string> wrong : {std::optional<std::string>(), std::optional<std::string>("s3cres")}) {
    auto client = connect(wrong);
    ASSERT_TRUE(client);
    EXPECT_EQ(runtime::block_on(client->deref_session_ref(key)).error().display(), refusal);
    EXPECT_EQ(runtime::block_on(client->release_session_ref(key)).error().display(), refusal);
    EXPECT_EQ(
        runtime::block_on(client->invoke_sub_workflow({1, "wf", {"peer_echo"}, "{}", std::nullopt})).error().display(),
        refusal);
  }
  EXPECT_NE(runtime::block_on(refs->get(key)), nullptr);  // nothing was released
  auto client = connect("s3cret");
  ASSERT_TRUE(client);
  EXPECT_EQ(runtime::block_on(client->deref_session_ref(key)).value(), "b");
}

TEST(PeerEndpointUri, ParserTexts) {
  struct Case {
    const char* text;
    const char* error;  // null: parses
  };
  for (const auto& c : std::vector<Case>{{"http://127.0.0.1:50051", nullptr},
                                         {"http://[::1]:7443", nullptr},
                                         {"http://peer.local", nullptr},
                                         {"", "empty string"},
                                         {"http://a b", "invalid uri character"},
                                         {"http://h:x1", "invalid port"},
                                         {"1http://h", "invalid scheme"},
                                         {"://h", "scheme missing"},
                                         {"http://", "invalid format"}}) {
    auto parsed = parse_endpoint_uri(c.text);
    if (c.error) EXPECT_EQ(parsed.error(), c.error) << c.text;
    else EXPECT_TRUE(parsed.has_value()) << c.text;
  }
  EXPECT_EQ(parse_endpoint_uri(std::string(70, 'a') + "://h").error(), "scheme too long");
  EXPECT_EQ(parse_endpoint_uri("http://h/" + std::string(70000, 'a')).error(), "uri too long");
}

// Which bytes a URI may hold, each tried in the path: letters, digits and the listed marks, nothing else.
TEST(PeerEndpointUri, UriCharactersByByte) {
  const std::string_view marks = "-._~:/?#[]@!$&'()*+,;=%\"{}|\\^`<>";
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    const bool allowed = std::isalnum(byte) || marks.find(c) != std::string_view::npos;
    auto parsed = parse_endpoint_uri(std::string("http://h/") + c);
    if (allowed) EXPECT_TRUE(parsed.has_value()) << byte << ": " << parsed.error();
    else EXPECT_EQ(parsed ? "" : parsed.error(), "invalid uri character") << byte;
  }
}

}  // namespace
}  // namespace travik::peer

namespace travik::peer {
namespace {

TEST(PeerGrpcServe, CancelledCallAbortsTheRunAndPortsInUseFail) {
  auto server = std::make_shared<TravikPeerServer>("n", std::make_shared<SessionRefs>(),
                                                   std::make_shared<testing::FakeInvoker>());
  auto running = std::move(*serve_peer(server, "127.0.0.1:0", PeerServeOptions{}));
  auto taken = serve_peer(server, "127.0.0.1:" + std::to_string(running->port()), PeerServeOptions{});
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().kind(), PeerError::Kind::Transport);

  auto client = std::move(*runtime::block_on(
      TravikPeerClient::connect("http://127.0.0.1:" + std::to_string(running->port()), "c", std::nullopt)));
  const int aborts_before = testing::fake_aborts.load();
  const int started_before = testing::fake_hangs_started.load();
  // A run that never ends, abandoned by its caller: the server cancels the call and aborts the run. The call is
  // cancelled once its run has started there; a cancel that came before the request left would abort nothing.
  std::promise<void> ended;
  auto handle = runtime::spawn(client->invoke_sub_workflow({1, "wf", {"peer_hang"}, "{}", std::nullopt}),
                               [&](auto) { ended.set_value(); });
  for (int k = 0; k < 10'000 && testing::fake_hangs_started.load() == started_before; ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(testing::fake_hangs_started.load(), started_before + 1);
  auto done = ended.get_future();
  do {
    handle.cancel();
  } while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready);
  // The server hears of the cancelled call after the client has let it go.
  for (int k = 0; k < 10'000 && testing::fake_aborts.load() == aborts_before; ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(testing::fake_aborts.load(), aborts_before + 1);
  running->shutdown();
}

}  // namespace
}  // namespace travik::peer

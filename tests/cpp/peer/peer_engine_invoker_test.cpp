// The peer server over the real workflow engine: registered native steps run remotely through the gRPC
// client, their session objects land in a shared workflow registry, and each reply names only its own run's.
#include <gtest/gtest.h>

#include "base/runtime/runtime.h"
#include "peer/engine_invoker.h"
#include "peer/grpc_client.h"
#include "peer/grpc_server.h"
#include "support/workflow_fixture.h"
#include "workflow/step_registry.h"

namespace travik::peer {
namespace {

namespace wf = travik::workflow;

class Note final : public wf::SessionRefSerializable {
 public:
  explicit Note(std::string text) : text_(std::move(text)) {}
  Result<std::vector<std::uint8_t>, wf::SessionRefError> travik_serialize() const override {
    return std::vector<std::uint8_t>(text_.begin(), text_.end());
  }
  std::string_view travik_type_tag() const override { return "Note"; }

 private:
  std::string text_;
};

wf::StepRegistration answer_step() {
  return testing::relay("answer", "travik::StartEvent", [](const Json& in) { return testing::stop(in.at("data")); });
}

wf::StepRegistration keep_step() {
  return testing::step("keep", {"travik::StartEvent"},
                       [](events::BoxedEvent in, wf::Context context) -> asio::awaitable<wf::StepResult> {
                         auto registry = co_await context.session_refs();
                         auto text = in->to_json().at("data").at("text").get<std::string>();
                         (void)co_await registry->insert_serializable(std::make_shared<Note>(text));
                         co_return wf::StepOutput::single(testing::stop(Json(nullptr)));
                       });
}

class PeerEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wf::register_step_builder("engine_test.answer", answer_step);
    wf::register_step_builder("engine_test.keep", keep_step);
    auto server = std::make_shared<TravikPeerServer>("node-e", std::make_shared<RegistrySessionRefs>(registry),
                                                     make_engine_invoker());
    auto served = serve_peer(server, "127.0.0.1:0", PeerServeOptions{});
    ASSERT_TRUE(served.has_value()) << served.error().display();
    running = std::move(*served);
    auto connected = runtime::block_on(
        TravikPeerClient::connect("http://127.0.0.1:" + std::to_string(running->port()), "caller", std::nullopt));
    ASSERT_TRUE(connected.has_value()) << connected.error().display();
    client = std::move(*connected);
  }

  SubWorkflowResponse invoke(std::string step_id, std::string input_json) {
    SubWorkflowRequest request{ENVELOPE_VERSION, "wf", {std::move(step_id)}, std::move(input_json), std::nullopt};
    auto reply = runtime::block_on(client->invoke_sub_workflow(std::move(request)));
    EXPECT_TRUE(reply.has_value()) << reply.error().display();
    return reply ? *reply : SubWorkflowResponse{};
  }

  wf::SharedRegistry registry = std::make_shared<wf::SessionRefRegistry>();
  std::unique_ptr<RunningPeerServer> running;
  std::unique_ptr<TravikPeerClient> client;
};

TEST_F(PeerEngineTest, RegisteredStepRunsRemotely) {
  auto reply = invoke("engine_test.answer", R"({"x":[1,"two"]})");
  EXPECT_EQ(reply.result_json, std::optional<std::string>(R"({"x":[1,"two"]})"));
  EXPECT_EQ(reply.error, std::nullopt);
  EXPECT_TRUE(reply.remote_refs.empty());
}

TEST_F(PeerEngineTest, EachReplyNamesOnlyItsOwnRunsObjects) {
  auto earlier = runtime::block_on(registry->insert_serializable(std::make_shared<Note>("someone else's")));
  ASSERT_TRUE(earlier.has_value());
  auto first = invoke("engine_test.keep", R"({"text":"one"})");
  auto second = invoke("engine_test.keep", R"({"text":"two"})");
  ASSERT_EQ(first.remote_refs.size(), 1u);
  ASSERT_EQ(second.remote_refs.size(), 1u);
  const auto& [first_key, descriptor] = *first.remote_refs.begin();
  EXPECT_EQ(descriptor.origin_node_id, "node-e");
  EXPECT_EQ(descriptor.type_tag, "Note");
  EXPECT_NE(first_key, second.remote_refs.begin()->first);
  EXPECT_FALSE(first.remote_refs.contains(*earlier));
  EXPECT_EQ(runtime::block_on(registry->len()), 3u);  // the runs' objects live on in the shared registry

  auto bytes = runtime::block_on(client->deref_session_ref(first_key));
  ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
  EXPECT_EQ(*bytes, "one");
  auto released = runtime::block_on(client->release_session_ref(first_key));
  auto again = runtime::block_on(client->release_session_ref(first_key));
  ASSERT_TRUE(released.has_value() && again.has_value());
  EXPECT_TRUE(*released);
  EXPECT_FALSE(*again);
  EXPECT_EQ(runtime::block_on(registry->len()), 2u);
}

TEST_F(PeerEngineTest, AnObjectWithoutSerializerIsReleasedButNeverSent) {
  auto key = runtime::block_on(registry->insert(std::make_shared<int>(7)));
  ASSERT_TRUE(key.has_value());
  auto bytes = runtime::block_on(client->deref_session_ref(*key));
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().display(),
            "grpc transport error: code: 'Internal error', message: \"serialization of session ref " +
                key->to_string() +
                " failed: session ref serialization failed for type_tag <live object>: the value has no serializer\"");
  auto released = runtime::block_on(client->release_session_ref(*key));
  ASSERT_TRUE(released.has_value());
  EXPECT_TRUE(*released);
  EXPECT_EQ(runtime::block_on(registry->len()), 0u);
}

TEST(PeerEngineInvoker, BuildFailuresCarryTheEngineTexts) {
  auto invoker = make_engine_invoker();
  auto unknown = invoker->build("wf", {"engine_test.never_registered"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text,
            "unknown step id `engine_test.never_registered` — not found in step deserializer registry");
  auto empty = invoker->build("wf", {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text, "workflow validation failed: workflow must have at least one step");
}

}  // namespace
}  // namespace travik::peer

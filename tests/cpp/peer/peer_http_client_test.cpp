// The HTTP/JSON peer client against the loopback mock: request bodies and headers, reply readers and the
// failure details.
#include <gtest/gtest.h>

#include "base/runtime/runtime.h"
#include "peer/http_client.h"
#include "peer/http_json_form.h"
#include "support/mock_http.h"

namespace travik::peer {
namespace {

using travik::testing::MockHttp;

// Drives HttpPeerClient through runtime::block_on against one shared mock server and checks both
// what is sent and how replies are read. A test resets the server, adds a route for the path and
// then calls the client; the reset has to come first, so that no earlier route answers. A call
// ends either in a typed response or in a Transport error whose text is compared.
MockHttp& mock() {
  static MockHttp server;
  return server;
}

constexpr const char* kInvoke = "/v1/peer/invoke_sub_workflow";
constexpr const char* kDeref = "/v1/peer/deref_session_ref";
constexpr const char* kRelease = "/v1/peer/release_session_ref";
const char* kKey = "00112233-4455-6677-8899-aabbccddeeff";

class PeerHttpClientTest : public ::testing::Test {
 protected:
  // The server is a static that outlives a test, so without this reset the count of three requests
  // in RequestBodiesAndHeaders could include calls made earlier in the process.
  void SetUp() override { mock().reset(); }
  std::shared_ptr<HttpPeerClient> client(std::string base_suffix = "", std::string node = "node-a",
                                         std::optional<std::string> token = std::nullopt) {
    return *HttpPeerClient::create(mock().origin() + base_suffix, node, std::move(token));
  }
  void route(const char* path, int status, const std::string& body) {
    mock().add_route({{"path", path}, {"status", status}, {"body", body}});
  }
  // Resets before routing because FailureDetails calls this repeatedly for the same path with
  // different replies. The request is fixed, so the outcome depends on the status and body alone.
  PeerResult<SubWorkflowResponse> invoke_with_reply(int status, const std::string& body) {
    mock().reset();
    route(kInvoke, status, body);
    return runtime::block_on(client()->invoke_sub_workflow({1, "w", {"a", "b"}, "{}", std::nullopt}));
  }
};

TEST_F(PeerHttpClientTest, RequestBodiesAndHeaders) {
  route(kInvoke, 200, R"({"envelope_version":1,"state_json":{},"result_json":null,"remote_refs":{},"error":null})");
  route(kDeref, 200, R"({"envelope_version":1,"payload":[97]})");
  route(kRelease, 200, R"({"envelope_version":1,"released":true})");
  // The three spellings of the base URL must reach the same path: the count of 3 below fails if a
  // trailing slash leaks into the request path.
  for (const char* suffix : {"", "/", "///"}) {
    ASSERT_TRUE(runtime::block_on(client(suffix, "")->invoke_sub_workflow({1, "w", {"a", "b"}, "{}", std::nullopt})));
  }
  EXPECT_EQ(mock().requests_to(kInvoke).size(), 3u);
  // The input string travels as an array of byte values, so {} becomes 123 and 125, and an absent
  // timeout is written as null instead of being left out.
  EXPECT_EQ(
      mock().request_body(kInvoke),
      R"({"envelope_version":1,"workflow_name":"w","step_ids":["a","b"],"input_json":[123,125],"timeout_secs":null})");
  auto headers = mock().request_headers(kInvoke);
  auto find = [&](std::string name) -> std::optional<std::string> {
    for (auto& [k, v] : headers)
      if (k == name) return v;
    return std::nullopt;
  };
  EXPECT_EQ(find("content-type"), "application/json");
  // An empty node id is still sent, as a header with an empty value, whereas an absent token sends
  // no header; find tells the two apart by returning an empty string or nullopt.
  EXPECT_EQ(find("x-travik-peer-node-id"), "");
  EXPECT_EQ(find("authorization"), std::nullopt);

  auto key = *Uuid::parse(kKey);
  auto with_token = client("", "node-a", "s3cret");
  EXPECT_EQ(runtime::block_on(with_token->deref_session_ref(key))->payload, "a");
  EXPECT_EQ(runtime::block_on(with_token->release_session_ref(key))->released, true);
  std::string key_body = R"({"envelope_version":1,"ref_uuid":"00112233-4455-6677-8899-aabbccddeeff"})";
  EXPECT_EQ(mock().request_body(kDeref), key_body);
  EXPECT_EQ(mock().request_body(kRelease), key_body);
  for (auto& [k, v] : mock().request_headers(kRelease)) {
    if (k == "authorization") {
      EXPECT_EQ(v, "Bearer s3cret");
    }
  }
}

TEST_F(PeerHttpClientTest, ReplyForms) {
  // One reply gathers the tolerated variations: status 299, surrounding blanks, an unknown member,
  // version 7, a missing error, and bytes given as an array ([49] is "1") or as text ("42").
  // Reference keys may lack hyphens or stand in braces, and a descriptor may be an object or an
  // array in field order.
  auto full =
      invoke_with_reply(299, R"( {"extra":{"x":[1]},"envelope_version":7,"state_json":{"k":[49]},"result_json":"42",
      "remote_refs":{"00112233445566778899AABBCCDDEEFF":{"origin_node_id":"n","type_tag":"T","created_at_epoch_ms":5},
                     "{00112233-4455-6677-8899-aabbccddeef0}":["m","U",6]}} )");
  ASSERT_TRUE(full.has_value()) << full.error().display();
  EXPECT_EQ(full->envelope_version, 7u);
  EXPECT_EQ(full->state_json.at("k"), "1");
  EXPECT_EQ(full->result_json, "42");
  EXPECT_EQ(full->error, std::nullopt);
  EXPECT_EQ(full->remote_refs.at(*Uuid::parse(kKey)), (PeerRemoteRefDescriptor{"n", "T", 5}));
  EXPECT_EQ(full->remote_refs.size(), 2u);

  // A reply may also be positional, in the order version, state, result, references, error; here
  // [52,50] spells 42.
  auto array = invoke_with_reply(200, R"([1,{},[52,50],{},"bad"])");
  ASSERT_TRUE(array.has_value()) << array.error().display();
  EXPECT_EQ(array->result_json, "42");
  EXPECT_EQ(array->error, "bad");
}

TEST_F(PeerHttpClientTest, FailureDetails) {
  struct Case {
    int status;
    std::string body;
    std::string detail;
  };
  // An unknown member nested `levels` deep inside the reply object.
  auto nested_extra = [](int levels) {
    // The object itself is one level, so 126 brackets reach 127 levels and are still read, while
    // 127 reach 128 and fail. The text before the brackets has 78 characters, which puts the 127th
    // bracket at the reported column 205.
    return R"({"envelope_version":1,"state_json":{},"result_json":null,"remote_refs":{},"x":)" +
           std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  std::string deep_ok = nested_extra(125);
  // The error body is held to the same limit: too deep, it falls back to the whole body text.
  std::string deep_error = R"({"error":"E","x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  // Outside 2xx the detail is the body's error member when that is a string, and otherwise the
  // whole body, as with a null error. Within 2xx it is the JSON reader's message with its
  // position. When a body is too deep and also has trailing text, the depth error wins because it
  // is met first.
  for (const auto& c : std::vector<Case>{
           {404, R"({"error":"E"})", "HTTP 404 from /v1/peer/invoke_sub_workflow: E"},
           {500, "plain text", "HTTP 500 from /v1/peer/invoke_sub_workflow: plain text"},
           {500, R"({"error":null})", R"(HTTP 500 from /v1/peer/invoke_sub_workflow: {"error":null})"},
           {300, "{}", "HTTP 300 from /v1/peer/invoke_sub_workflow: {}"},
           {200, "", "json deserialize: EOF while parsing a value at line 1 column 0"},
           {200, R"({"envelope_version":1,"state_json":{},"remote_refs":{}})",
            "json deserialize: missing field `result_json` at line 1 column 55"},
           {200, R"({"envelope_version":1,"state_json":{"k":"v"},"result_json":null,"remote_refs":{}})",
            "json deserialize: invalid type: string \"v\", expected a sequence at line 1 column 43"},
           {200, R"([1,{},null,{}])",
            "json deserialize: invalid length 4, expected struct SubWorkflowResponse with 5 elements at line 1 column "
            "14"},
           {200, R"({"envelope_version":1,"envelope_version":1})",
            "json deserialize: duplicate field `envelope_version` at line 1 column 40"},
           {200, R"({"envelope_version":1,"state_json":{},"result_json":null,"remote_refs":{"nope":{}}})",
            "json deserialize: UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` "
            "followed by [0-9a-fA-F-], found `n` at 1 at line 1 column 78"},
           {200, R"({"envelope_version":1,"state_json":{},"result_json":null,"remote_refs":{"0011":{}}})",
            "json deserialize: UUID parsing failed: invalid length: expected length 32 for simple format, found 4 at "
            "line 1 column 78"},
           {200, deep_ok + " x", "json deserialize: trailing characters at line 1 column 331"},
           {200, nested_extra(127), "json deserialize: recursion limit exceeded at line 1 column 205"},
           {200, nested_extra(127) + " x", "json deserialize: recursion limit exceeded at line 1 column 205"},
           {500, deep_error, "HTTP 500 from /v1/peer/invoke_sub_workflow: " + deep_error},
       }) {
    auto reply = invoke_with_reply(c.status, c.body);
    ASSERT_FALSE(reply.has_value()) << c.body;
    EXPECT_EQ(reply.error().kind(), PeerError::Kind::Transport);
    EXPECT_EQ(reply.error().text(), c.detail) << c.body;
  }
  EXPECT_TRUE(invoke_with_reply(200, deep_ok).has_value());
  EXPECT_TRUE(invoke_with_reply(200, nested_extra(126)).has_value());
}

TEST_F(PeerHttpClientTest, ATokenEchoedInAFailureBodyIsBlanked) {
  const std::string token = "peer-tok-7c1e";
  auto key = *Uuid::parse(kKey);
  // The two bodies reach the detail by different ways, one as whole text and one through its error
  // member, and both must be blanked. The second also carries the token without the Bearer prefix,
  // so blanking just the header form would not pass.
  for (const std::string& body : {"rejected: authorization=Bearer " + token,
                                  "{\"error\":\"bad token " + token + " (authorization=Bearer " + token + ")\"}"}) {
    mock().reset();
    route(kDeref, 401, body);
    auto reply = runtime::block_on(client("", "node-a", token)->deref_session_ref(key));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().text().find(token), std::string::npos) << reply.error().display();
    EXPECT_NE(reply.error().text().find("authorization=Bearer [REDACTED]"), std::string::npos)
        << reply.error().display();
    EXPECT_TRUE(reply.error().text().starts_with("HTTP 401 from /v1/peer/deref_session_ref: "));
  }
}

TEST_F(PeerHttpClientTest, TransportFailure) {
  // Creating the client succeeds although the test expects no listener on this port; the failure
  // shows when the request is made.
  auto unreachable = *HttpPeerClient::create("http://127.0.0.1:1", "n", std::nullopt);
  auto reply = runtime::block_on(unreachable->release_session_ref(*Uuid::parse(kKey)));
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().text().starts_with("http transport: ")) << reply.error().text();
}

}  // namespace
}  // namespace travik::peer

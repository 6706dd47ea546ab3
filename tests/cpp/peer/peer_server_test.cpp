// The peer service handlers: the status table with its codes and texts, sub-workflow runs through the
// invoker seam, and deref and release on the node's store.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/runtime/runtime.h"
#include "peer/envelope.h"
#include "peer/server.h"
#include "support/diag_capture.h"
#include "support/peer_fake.h"

namespace travik::peer {
namespace {

using testing::Blob;

// Runs the peer service handlers in process: a request is encoded into an envelope, passed to a
// handler under block_on, and the result is decoded or compared as a PeerStatus. Rejections before
// a run come back as handler errors, while failures and time-outs of the run itself travel in the
// error field of a normal reply. Tests and server share one SessionRefs store, so a value inserted
// by a test can be dereferenced or released through the server.
class PeerServerTest : public ::testing::Test {
 protected:
  // Declared before server because members are initialised in declaration order and server is
  // built from this pointer.
  std::shared_ptr<SessionRefs> refs = std::make_shared<SessionRefs>();
  TravikPeerServer server{"node-a", refs, std::make_shared<testing::FakeInvoker>()};

  HandlerResult invoke(const SubWorkflowRequest& request) { return invoke_raw(*encode_envelope(request)); }
  HandlerResult invoke_raw(std::string payload) {
    return runtime::block_on(invoke_sub_workflow(server, std::move(payload)));
  }
  HandlerResult deref(std::string payload) { return runtime::block_on(deref_session_ref(server, std::move(payload))); }
  HandlerResult release(std::string payload) {
    return runtime::block_on(release_session_ref(server, std::move(payload)));
  }
  Uuid insert(std::shared_ptr<LiveValue> value) { return runtime::block_on(refs->insert(std::move(value))); }
  SubWorkflowResponse invoke_ok(const SubWorkflowRequest& request) {
    auto reply = invoke(request);
    EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error().message);
    return *decode_envelope<SubWorkflowResponse>(*reply);
  }
};

SubWorkflowRequest request_for(std::vector<std::string> steps, std::string input = "{}",
                               std::optional<std::uint64_t> timeout = std::nullopt) {
  return SubWorkflowRequest{ENVELOPE_VERSION, "wf", std::move(steps), std::move(input), timeout};
}

TEST_F(PeerServerTest, StatusTable) {
  Uuid missing = *Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
  auto failing_key = insert(std::make_shared<Blob>("", true));
  // Version 1, then a length of 15 and fifteen bytes: nothing is cut short, yet a UUID needs 16
  // bytes, so the failure is a deserialization error and not the end-of-buffer one.
  std::string short_uuid = std::string("\x01\x0f", 2) + std::string(15, 'a');
  auto v2 = request_for({"peer_echo"});
  v2.envelope_version = 2;
  // The four bytes are the version 2, the length 2 and the letters wf, so the step list is
  // missing. The expected INVALID_ARGUMENT shows that the whole request must decode before its
  // version is judged.
  auto v2_cut = encode_envelope(v2)->substr(0, 4);
  struct Case {
    const char* name;
    HandlerResult result;
    StatusCode code;
    std::string message;
  };
  // The handlers run while this table is being filled, so failing_key must already be in the
  // store. With two unknown steps the first is named, and a release with version 7 fails on the
  // version although its key is unknown as well.
  const Case cases[] = {
      {"empty payload", invoke_raw(""), StatusCode::INVALID_ARGUMENT,
       "postcard decode failed: Hit the end of buffer, expected more data"},
      {"newer version", invoke(v2), StatusCode::FAILED_PRECONDITION, "envelope version 2 is newer than supported 1"},
      {"newer version cut short", invoke_raw(v2_cut), StatusCode::INVALID_ARGUMENT,
       "postcard decode failed: Hit the end of buffer, expected more data"},
      {"unknown step", invoke(request_for({"peer_echo", "peer_nope", "peer_nope2"})), StatusCode::NOT_FOUND,
       "unknown step id `peer_nope`"},
      {"no steps", invoke(request_for({})), StatusCode::INTERNAL,
       "workflow build failed: workflow validation failed: workflow must have at least one step"},
      {"empty input", invoke(request_for({"peer_echo"}, "")), StatusCode::INVALID_ARGUMENT,
       "invalid input JSON: EOF while parsing a value at line 1 column 0"},
      {"deref unknown", deref(*encode_envelope(DerefRequest{1, missing})), StatusCode::NOT_FOUND,
       "session ref 00112233-4455-6677-8899-aabbccddeeff not found"},
      {"deref bad uuid length", deref(short_uuid), StatusCode::INVALID_ARGUMENT,
       "postcard decode failed: Serde Deserialization Error"},
      {"deref fails to serialize", deref(*encode_envelope(DerefRequest{1, failing_key})), StatusCode::INTERNAL,
       "serialization of session ref " + failing_key.to_string() +
           " failed: serialization failed for type_tag Blob: not serializable"},
      {"release newer version", release(*encode_envelope(ReleaseRequest{7, missing})), StatusCode::FAILED_PRECONDITION,
       "envelope version 7 is newer than supported 1"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.name;
    EXPECT_EQ(c.result.error(), (PeerStatus{c.code, c.message})) << c.name;
  }
  EXPECT_EQ(stream_sub_workflow_events_status(),
            (PeerStatus{StatusCode::UNIMPLEMENTED, "StreamSubWorkflowEvents is not yet implemented (Phase 12.8)"}));
}

TEST_F(PeerServerTest, RunOutcomesAreReplies) {
  auto answer = invoke_ok(request_for({"peer_answer"}));
  EXPECT_EQ(answer.result_json, "42");
  EXPECT_EQ(answer.error, std::nullopt);
  EXPECT_EQ(answer.envelope_version, 1u);

  // An older version is accepted, and the reply carries version 1 instead of repeating the 0. The
  // echoed input has sorted keys and no blanks because it is parsed and written again, not passed
  // through as text.
  auto v0 = request_for({"peer_echo"}, R"({"b": [1, 2], "a": "x"})");
  v0.envelope_version = 0;
  auto echo = invoke_ok(v0);
  EXPECT_EQ(echo.envelope_version, 1u);
  EXPECT_EQ(echo.result_json, R"({"a":"x","b":[1,2]})");

  auto no_stop = invoke_ok(request_for({"peer_no_stop"}));
  EXPECT_EQ(no_stop.result_json, std::nullopt);

  // The step's failure is data for the caller: invoke_ok expects the handler to succeed, and the
  // message sits in error.
  auto failed = invoke_ok(request_for({"peer_fail"}));
  EXPECT_EQ(failed.error, "workflow error: step 'peer_fail' failed: boom");
  EXPECT_EQ(failed.result_json, std::nullopt);
  EXPECT_TRUE(failed.remote_refs.empty());
}

TEST_F(PeerServerTest, TimeoutAbortsTheRun) {
  // The counter is shared by the whole process, so the test compares against its starting value
  // instead of against 1.
  int aborts_before = testing::fake_aborts.load();
  auto timed_out = invoke_ok(request_for({"peer_hang"}, "{}", 0));
  EXPECT_EQ(timed_out.error, "workflow timed out after 0s");
  EXPECT_EQ(testing::fake_aborts.load(), aborts_before + 1);
  // An outcome that is ready at once wins over a zero time-out.
  EXPECT_EQ(invoke_ok(request_for({"peer_answer"}, "{}", 0)).result_json, "42");
}

TEST_F(PeerServerTest, ReplyNamesOnlyTheRunsOwnReferences) {
  // Placed in the same store before the run, so a reply listing the store's whole content would
  // name two references instead of one.
  auto other = insert(std::make_shared<Blob>("someone else's"));
  auto reply = invoke_ok(request_for({"peer_make_ref"}, R"({"v":1})"));
  ASSERT_EQ(reply.remote_refs.size(), 1u);
  const auto& [key, descriptor] = *reply.remote_refs.begin();
  EXPECT_NE(key, other);
  EXPECT_EQ(descriptor.origin_node_id, "node-a");
  EXPECT_EQ(descriptor.type_tag, "Blob");
  // The bound has thirteen digits, so a time kept in seconds would fall far below it.
  EXPECT_GT(descriptor.created_at_epoch_ms, 1700000000000u);

  // Deref gives the value's own bytes; release drops it once; deref after release is NOT_FOUND.
  auto bytes = deref(*encode_envelope(DerefRequest{1, key}));
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(decode_envelope<DerefResponse>(*bytes)->payload, R"({"v":1})");
  // The first byte is the reply version and the second the released flag: the first release gives
  // 1, the second 0 and still no error. The explicit length 2 keeps the zero byte, at which a
  // plain C string would end.
  EXPECT_EQ(*release(*encode_envelope(ReleaseRequest{1, key})), std::string("\x01\x01", 2));
  EXPECT_EQ(*release(*encode_envelope(ReleaseRequest{1, key})), std::string("\x01\x00", 2));
  EXPECT_EQ(deref(*encode_envelope(DerefRequest{1, key})).error().code, StatusCode::NOT_FOUND);
  EXPECT_NE(runtime::block_on(refs->get(other)), nullptr);
}

TEST_F(PeerServerTest, DiagnosticRecords) {
  testing::DiagCapture capture(diag::Level::trace);
  ASSERT_FALSE(invoke(request_for({"peer_echo", "peer_nope"})).has_value());
  ASSERT_TRUE(invoke(request_for({"peer_fail"})).has_value());
  auto key = *Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
  // Releasing an unknown key succeeds and is expected to leave just the debug record, with no
  // warning.
  ASSERT_TRUE(release(*encode_envelope(ReleaseRequest{1, key})).has_value());
  auto lines = capture.take();
  std::vector<std::string> expected = {
      R"(DEBUG travik_peer::server: received invoke_sub_workflow workflow="wf" steps=["peer_echo", "peer_nope"])",
      R"(WARN travik_peer::server: unknown step in invoke_sub_workflow step_id="peer_nope")",
      R"(DEBUG travik_peer::server: received invoke_sub_workflow workflow="wf" steps=["peer_fail"])",
      R"(ERROR travik_peer::server: workflow execution error e=StepFailed { step: "peer_fail" })",
      "DEBUG travik_peer::server: received release_session_ref key=RegistryKey(00112233-4455-6677-8899-aabbccddeeff)",
  };
  // Drops records of other targets that the trace level lets in, and keeps the order, because the
  // two lists are compared as a whole.
  std::vector<std::string> peer_lines;
  for (auto& line : lines)
    if (line.find("travik_peer::server") != std::string::npos) peer_lines.push_back(line);
  EXPECT_EQ(peer_lines, expected);
}

TEST_F(PeerServerTest, EmptyPayloadDerefsToTwoBytes) {
  auto key = insert(std::make_shared<Blob>(""));
  // A version 0 request is answered with version 1, and the empty payload is a lone length byte 0.
  EXPECT_EQ(*deref(*encode_envelope(DerefRequest{0, key})), std::string("\x01\x00", 2));
}

}  // namespace
}  // namespace travik::peer

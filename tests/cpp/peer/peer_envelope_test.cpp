// The peer binary encoding: the byte examples, the reader's fault kinds and the version rule.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "peer/envelope.h"
#include "peer/envelope_text.h"
#include "peer/peer_error.h"

namespace travik::peer {
namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

Uuid sample_key() { return *Uuid::parse("00112233-4455-6677-8899-aabbccddeeff"); }

TEST(PeerEnvelope, DebugTextsAndCarriedJson) {
  SubWorkflowResponse response;
  response.remote_refs[sample_key()] = {"n", "t", 5};
  response.error = "boom \"x\"";
  const std::pair<std::string, std::string> cases[] = {
      {debug_text(SubWorkflowRequest{1, "wf", {"a", "b"}, "{}", 5}),
       "SubWorkflowRequest(workflow_name=\"wf\", steps=2, timeout_secs=Some(5))"},
      {debug_text(SubWorkflowRequest{}), "SubWorkflowRequest(workflow_name=\"\", steps=0, timeout_secs=None)"},
      {debug_text(response), "SubWorkflowResponse(refs=1, error=Some(\"boom \\\"x\\\"\"))"},
      {debug_text(SubWorkflowResponse{}), "SubWorkflowResponse(refs=0, error=None)"},
      {debug_text(DerefRequest{1, sample_key()}), "DerefRequest(ref_uuid=00112233-4455-6677-8899-aabbccddeeff)"},
      {debug_text(ReleaseRequest{1, sample_key()}), "ReleaseRequest(ref_uuid=00112233-4455-6677-8899-aabbccddeeff)"},
      {debug_text(DerefResponse{1, "abc"}), "DerefResponse(payload_len=3)"},
      {debug_text(ReleaseResponse{1, true}), "ReleaseResponse(released=true)"},
      {debug_text(PeerRemoteRefDescriptor{"n", "t", 5}),
       "PeerRemoteRefDescriptor(origin_node_id=\"n\", type_tag=\"t\", created_at_epoch_ms=5)"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(text, expected);
  EXPECT_EQ(read_carried_json("{\"a\": [1]}", "invalid input JSON").value(), Json::parse("{\"a\": [1]}"));
  auto fault = read_carried_json("{", "invalid state JSON");
  ASSERT_FALSE(fault);
  EXPECT_TRUE(fault.error().starts_with("invalid state JSON: ")) << fault.error();
}

TEST(PeerEnvelope, ByteExamples) {
  EXPECT_EQ(*encode_envelope(ReleaseResponse{1, true}), bytes({0x01, 0x01}));
  EXPECT_EQ(*encode_envelope(ReleaseResponse{1, false}), bytes({0x01, 0x00}));
  auto deref = bytes(
      {0x01, 0x10, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF});
  EXPECT_EQ(*encode_envelope(DerefRequest{1, sample_key()}), deref);
  EXPECT_EQ(*encode_envelope(ReleaseRequest{1, sample_key()}), deref);
  EXPECT_EQ(*encode_envelope(DerefResponse{1, "abc"}), bytes({0x01, 0x03, 0x61, 0x62, 0x63}));
  EXPECT_EQ(*encode_envelope(DerefResponse{1, ""}), bytes({0x01, 0x00}));
  SubWorkflowRequest request{1, "w", {"a"}, "{}", std::nullopt};
  EXPECT_EQ(*encode_envelope(request), bytes({0x01, 0x01, 0x77, 0x01, 0x01, 0x61, 0x02, 0x7B, 0x7D, 0x00}));
  SubWorkflowResponse response;
  response.error = "x";
  EXPECT_EQ(*encode_envelope(response), bytes({0x01, 0x00, 0x00, 0x00, 0x01, 0x01, 0x78}));
}

TEST(PeerEnvelope, RoundTripsEveryField) {
  SubWorkflowRequest request{0, "wf", {"a", "b"}, std::string("\xff\x00", 2), 300};
  EXPECT_EQ(*decode_envelope<SubWorkflowRequest>(*encode_envelope(request)), request);
  SubWorkflowResponse response;
  response.state_json = {{"k", "1"}, {"j", "\"v\""}};
  response.result_json = "42";
  response.remote_refs[sample_key()] = {"node-a", "Tag", 1700000000000};
  response.error = std::nullopt;
  EXPECT_EQ(*decode_envelope<SubWorkflowResponse>(*encode_envelope(response)), response);
}

TEST(PeerEnvelope, VarintsAtTheirLimits) {
  struct Case {
    std::string wire;
    std::optional<std::uint64_t> value;  // nullopt: BadVarint
  };
  // A u32 version read through DerefResponse (version then an empty payload).
  for (const auto& c : std::vector<Case>{{bytes({0x7F}), 127},
                                         {bytes({0x80, 0x01}), 128},
                                         {bytes({0xAC, 0x02}), 300},
                                         {bytes({0x80, 0x80, 0x01}), 16384},
                                         {bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), 4294967295u},
                                         {bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x10}), std::nullopt},
                                         {bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), std::nullopt}}) {
    auto decoded = decode_envelope<DerefResponse>(c.wire + bytes({0x00}));
    if (c.value) {
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(decoded->envelope_version, *c.value);
    } else {
      EXPECT_EQ(decoded.error(), PeerCodecError::BadVarint);
    }
  }
  // A u64 time-out: nine 0xFF and 0x01 is 2^64 - 1; a tenth byte of 0x02 is BadVarint.
  std::string prefix = bytes({0x01, 0x01, 0x77, 0x00, 0x00, 0x01});
  std::string nine_ff(9, '\xff');
  auto max = decode_envelope<SubWorkflowRequest>(prefix + nine_ff + bytes({0x01}));
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(*max->timeout_secs, UINT64_MAX);
  EXPECT_EQ(decode_envelope<SubWorkflowRequest>(prefix + nine_ff + bytes({0x02})).error(), PeerCodecError::BadVarint);
}

TEST(PeerEnvelope, ReaderFaultKinds) {
  std::string uuid15 = bytes({0x01, 0x0F}) + std::string(15, 'a');
  std::string uuid17 = bytes({0x01, 0x11}) + std::string(17, 'a');
  std::string uuid_short = bytes({0x01, 0x10}) + std::string(10, 'a');
  EXPECT_EQ(decode_envelope<DerefRequest>(uuid15).error(), PeerCodecError::BadValue);
  EXPECT_EQ(decode_envelope<DerefRequest>(uuid17).error(), PeerCodecError::BadValue);
  EXPECT_EQ(decode_envelope<DerefRequest>(uuid_short).error(), PeerCodecError::UnexpectedEnd);
  EXPECT_EQ(decode_envelope<ReleaseResponse>(bytes({0x01, 0x02})).error(), PeerCodecError::BadBool);
  std::string before_tag = bytes({0x01, 0x01, 0x77, 0x00, 0x00});
  EXPECT_EQ(decode_envelope<SubWorkflowRequest>(before_tag).error(), PeerCodecError::UnexpectedEnd);
  EXPECT_EQ(decode_envelope<SubWorkflowRequest>(before_tag + bytes({0x02})).error(), PeerCodecError::BadOption);
  EXPECT_EQ(decode_envelope<SubWorkflowRequest>(bytes({0x01, 0x01, 0xFF})).error(), PeerCodecError::BadUtf8);
  EXPECT_EQ(decode_envelope<SubWorkflowRequest>("").error(), PeerCodecError::UnexpectedEnd);
  // A list that claims more elements than the input holds fails without reserving for the claim.
  EXPECT_EQ(decode_envelope<SubWorkflowRequest>(bytes({0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F})).error(),
            PeerCodecError::UnexpectedEnd);
  // Input JSON is bytes: not UTF-8 still decodes.
  EXPECT_TRUE(decode_envelope<SubWorkflowRequest>(bytes({0x01, 0x00, 0x00, 0x01, 0xFF, 0x00})).has_value());
  // Trailing bytes after a complete record are ignored.
  auto deref = *encode_envelope(DerefRequest{1, sample_key()});
  EXPECT_EQ(decode_envelope<DerefRequest>(deref + "zz")->ref_uuid, sample_key());
  EXPECT_EQ(decode_envelope<ReleaseResponse>(bytes({0x01, 0x01, 0xFF}))->released, true);
}

TEST(PeerEnvelope, VersionRuleAndTexts) {
  EXPECT_TRUE(check_envelope_version(0).has_value());
  EXPECT_TRUE(check_envelope_version(1).has_value());
  EXPECT_EQ(check_envelope_version(2).error(), "envelope version 2 is newer than supported 1");
  EXPECT_EQ(codec_error_text(PeerCodecError::UnexpectedEnd), "Hit the end of buffer, expected more data");
  EXPECT_EQ(codec_error_text(PeerCodecError::BadBool), "Found a bool that wasn't 0 or 1");
  EXPECT_EQ(PeerError::codec(PeerCodecError::UnexpectedEnd).display(),
            "postcard encoding failed: Hit the end of buffer, expected more data");
  EXPECT_EQ(PeerError::tls("x").display(), "TLS configuration error: x");
  EXPECT_EQ(PeerError::transport("transport error").display(), "grpc transport error: transport error");
}

}  // namespace
}  // namespace travik::peer

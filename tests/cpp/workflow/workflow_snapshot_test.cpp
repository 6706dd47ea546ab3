// Snapshot forms: JSON (compact, indented, reader messages) and MessagePack (exact bytes, reader messages),
// the session-reference pause policies, and resume's rebuilding of serialized references.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "support/workflow_fixture.h"
#include "workflow/event_loop.h"

using namespace travik;
using namespace travik::testing;
using wf::StateValue;
using wf::WorkflowError;
using wf::WorkflowSnapshot;

namespace {

// The parse result is dereferenced without a check, so the text has to be a valid RFC 3339 time.
// The callers in this file pass literals.
SystemTime at(std::string_view text) { return *parse_rfc3339(text); }

// The fixed snapshot whose MessagePack bytes are known.
WorkflowSnapshot demo() {
  // kDemoBytes and the compact text in JsonFormsOfTheFixedSnapshot both spell out these values, so
  // a change here has to be made in both places too. The other tests copy this snapshot and alter
  // the part they examine.
  WorkflowSnapshot s;
  s.workflow_name = "demo";
  s.run_id = *Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
  s.timestamp = at("2025-01-02T03:04:05.250Z");
  s.context_state["n"] = StateValue::of_json(42);
  // The missing source step is still written: the compact JSON form shows it as null instead of
  // leaving the key out.
  s.pending_events.push_back(wf::SerializedEvent{"Ping", Json{{"x", -1}}, std::nullopt});
  return s;
}

// Skips spaces one at a time and takes other characters in pairs: "81 a7" gives 0x81, steps over
// the space, then gives 0xa7. A single character left at the end is ignored.
std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  // Adding 1 to i instead of subtracting 1 from the unsigned size keeps empty text from wrapping
  // around. MessagePackReaderMessages relies on this, as its first case is an empty string.
  for (std::size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

const char* kDemoBytes =
    "88 a7 76 65 72 73 69 6f 6e 01 ad 77 6f 72 6b 66 6c 6f 77 5f 6e 61 6d 65 a4 64 65 6d 6f "
    "a6 72 75 6e 5f 69 64 c4 10 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff "
    "a9 74 69 6d 65 73 74 61 6d 70 b8 32 30 32 35 2d 30 31 2d 30 32 54 30 33 3a 30 34 3a 30 35 2e 32 35 30 5a "
    "ad 63 6f 6e 74 65 78 74 5f 73 74 61 74 65 81 a1 6e 81 a4 4a 73 6f 6e 2a "
    "b0 63 6f 6c 6c 65 63 74 65 64 5f 65 76 65 6e 74 73 80 "
    "ae 70 65 6e 64 69 6e 67 5f 65 76 65 6e 74 73 91 "
    "83 aa 65 76 65 6e 74 5f 74 79 70 65 a4 50 69 6e 67 a4 64 61 74 61 81 a1 78 ff ab 73 6f 75 72 63 65 5f 73 74 65 "
    "70 c0 a8 6d 65 74 61 64 61 74 61 80";

TEST(WorkflowSnapshot, MessagePackBytesOfTheFixedSnapshot) {
  auto bytes = demo().to_msgpack();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 196u);
  EXPECT_EQ(*bytes, hex(kDemoBytes));
  auto back = WorkflowSnapshot::from_msgpack(bytes->data(), bytes->size());
  ASSERT_TRUE(back) << back.error().display();
  // Equality of the values comes first. The byte comparison after it also shows that a snapshot
  // which has been read is written in the same order and with the same encodings.
  EXPECT_EQ(*back, demo());
  EXPECT_EQ(*back->to_msgpack(), *bytes);  // write, read, write: the same bytes
  // One byte after a complete snapshot does not make the MessagePack reader fail. The JSON reader
  // is stricter and reports "trailing characters" in JsonReaderMessages.
  auto padded = *bytes;
  padded.push_back(0x00);
  EXPECT_TRUE(WorkflowSnapshot::from_msgpack(padded.data(), padded.size()));
}

TEST(WorkflowSnapshot, JsonFormsOfTheFixedSnapshot) {
  auto compact = demo().to_json();
  ASSERT_TRUE(compact);
  // The whole text is compared, so the order of the fields, the absence of spaces and the presence
  // of empty objects all belong to the fixed form.
  EXPECT_EQ(*compact,
            R"({"version":1,"workflow_name":"demo","run_id":"00112233-4455-6677-8899-aabbccddeeff",)"
            R"("timestamp":"2025-01-02T03:04:05.250Z","context_state":{"n":{"Json":42}},"collected_events":{},)"
            R"("pending_events":[{"event_type":"Ping","data":{"x":-1},"source_step":null}],"metadata":{}})");
  auto back = WorkflowSnapshot::from_json(*compact);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back->to_json(), *compact);

  auto s = demo();
  s.context_state.clear();
  // 0 and 255 are the two ends of the byte range. They come out as an array of numbers, not as
  // text.
  s.context_state["b"] = StateValue::of_bytes({0, 255});
  s.pending_events.clear();
  auto pretty = s.to_json_pretty();
  ASSERT_TRUE(pretty);
  // Filled objects and arrays put one element on a line with two spaces per level, while empty
  // ones stay closed on one line, as "collected_events" and "pending_events" show.
  EXPECT_EQ(*pretty,
            "{\n  \"version\": 1,\n  \"workflow_name\": \"demo\",\n"
            "  \"run_id\": \"00112233-4455-6677-8899-aabbccddeeff\",\n"
            "  \"timestamp\": \"2025-01-02T03:04:05.250Z\",\n  \"context_state\": {\n    \"b\": {\n"
            "      \"Bytes\": [\n        0,\n        255\n      ]\n    }\n  },\n"
            "  \"collected_events\": {},\n  \"pending_events\": [],\n  \"metadata\": {}\n}");
  auto pretty_back = WorkflowSnapshot::from_json(*pretty);
  ASSERT_TRUE(pretty_back);
  EXPECT_EQ(*pretty_back, s);
}

TEST(WorkflowSnapshot, TimestampFractionsAndRunIdForms) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The fraction is printed in groups of three digits, as few as hold the value: .12 becomes .120,
  // a microsecond takes six digits, a nanosecond nine, and a zero fraction disappears. Offsets are
  // converted to UTC, so 14:30 at +02:00 becomes 12:30Z.
  for (auto [in, out] :
       std::initializer_list<Case>{{"2025-01-02T03:04:05Z", "2025-01-02T03:04:05Z"},
                                   {"2025-01-02T03:04:05.12Z", "2025-01-02T03:04:05.120Z"},
                                   {"2025-01-02T03:04:05.000001Z", "2025-01-02T03:04:05.000001Z"},
                                   {"2025-01-02T03:04:05.000000001Z", "2025-01-02T03:04:05.000000001Z"},
                                   {"2025-01-02T14:30:00+02:00", "2025-01-02T12:30:00Z"}}) {
    auto s = demo();
    s.timestamp = at(in);
    // The quotes are part of the search, so the timestamp has to match in full. Without the
    // closing quote an output with extra characters after the expected text would pass.
    EXPECT_NE(s.to_json()->find(std::string("\"") + out + "\""), std::string::npos) << in;
  }
  // The run id is given in braces and capitals, and "version" is absent. The reader accepts both,
  // fills in version 1 and prints the id in plain lower case.
  auto upper = WorkflowSnapshot::from_json(
      R"({"workflow_name":"w","run_id":"{00112233-4455-6677-8899-AABBCCDDEEFF}","timestamp":"2025-01-02T03:04:05Z",)"
      R"("context_state":{},"collected_events":{},"pending_events":[],"metadata":{}})");
  ASSERT_TRUE(upper) << upper.error().display();
  EXPECT_EQ(upper->version, 1u);
  EXPECT_EQ(upper->run_id.to_string(), "00112233-4455-6677-8899-aabbccddeeff");
}

TEST(WorkflowSnapshot, JsonReaderMessages) {
  // The two fragments leave out "context_state", so that a case can put its own between them. The
  // first ends with a comma and the second does not begin with one, so the inserted field has to
  // bring its own trailing comma.
  const std::string head = R"("workflow_name":"w","run_id":"00112233-4455-6677-8899-aabbccddeeff",)"
                           R"("timestamp":"2025-01-02T03:04:05Z",)";
  const std::string rest = R"("collected_events":{},"pending_events":[],"metadata":{})";
  struct Case {
    std::string text;
    std::string message;
  };
  // Since "version" may be absent, an object holding just the workflow name is first found to lack
  // run_id. The last case shows that a value of the wrong type is reported before the missing
  // fields are: its object has no other field at all.
  std::vector<Case> table = {
      {"", "EOF while parsing a value"},
      {"[]", "invalid length 1, expected struct WorkflowSnapshot with 8 elements"},
      {R"({"workflow_name":"w"})", "missing field `run_id`"},
      {"{" + head + R"("timestamp":"2025-01-02T03:04:05Z"})", "duplicate field `timestamp`"},
      {"{" + head + R"("context_state":{"k":{"Text":1}},)" + rest + "}",
       "unknown variant `Text`, expected one of `Json`, `Bytes`, `Native`"},
      {"{" + head + R"("context_state":{"k":"Json"},)" + rest + "}",
       "invalid type: unit variant, expected newtype variant"},
      {"{" + head + R"("context_state":{"k":{"Bytes":[256]}},)" + rest + "}",
       "invalid value: integer `256`, expected u8"},
      {"{" + head + R"("context_state":{},)" + rest + "} x", "trailing characters"},
      {R"({"version":"1"})", "invalid type: string \"1\", expected u32"},
  };
  for (const auto& c : table) {
    auto read = WorkflowSnapshot::from_json(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().kind(), WorkflowError::Kind::Serialization) << c.text;
    // Only the beginning is compared, so the reader may add further detail after the message.
    EXPECT_TRUE(read.error().display().starts_with("serialization error: " + c.message)) << read.error().display();
  }
  // Apart from its version this text is complete, so the version alone causes the refusal. The
  // message here carries no "serialization error: " prefix.
  auto newer = WorkflowSnapshot::from_json(R"({"version":2,)" + head + R"("context_state":{},)" + rest + "}");
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().display(), "snapshot version 2 is newer than supported version 1");
  // Bytes may also arrive as a string, whose characters are taken as byte values: "AB" gives 65
  // and 66. The blank and the newline around the last brace are accepted, unlike the "x" in the
  // table above.
  auto text_bytes =
      WorkflowSnapshot::from_json("{" + head + R"("context_state":{"k":{"Bytes":"AB"}},)" + rest + " }\n");
  ASSERT_TRUE(text_bytes);
  EXPECT_EQ(text_bytes->context_state["k"].bytes, (std::vector<std::uint8_t>{65, 66}));
}

TEST(WorkflowSnapshot, MessagePackReaderMessages) {
  struct Case {
    std::string bytes;
    std::string message;
  };
  std::vector<Case> table = {
      {"", "IO error while reading marker: failed to fill whole buffer"},
      {"c1", "wrong msgpack marker Reserved"},
      {"05", "invalid type: integer `5`, expected struct WorkflowSnapshot"},
      {"81 a7 76 65 72 73 69 6f 6e c0", "invalid type: unit value, expected u32"},
      {"81 ad 77 6f 72 6b 66 6c 6f 77 5f 6e 61 6d 65 b4 61", "IO error while reading data: unexpected end of file"},
      {"80", "missing field `workflow_name`"},
      {"90", "invalid length 1, expected struct WorkflowSnapshot with 8 elements"},
      {"82 a6 72 75 6e 5f 69 64 c4 0f 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
       "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
  };
  for (const auto& c : table) {
    auto bytes = hex(c.bytes);
    auto read = WorkflowSnapshot::from_msgpack(bytes.data(), bytes.size());
    ASSERT_FALSE(read) << c.bytes;
    // The messages are compared in full here, not by their beginning as in the JSON test.
    EXPECT_EQ(read.error().display(), "binary serialization error: " + c.message) << c.bytes;
  }
}

TEST(WorkflowSnapshot, WritersRefuseWhatTheReadersWouldRefuse) {
  // Builds arrays inside one another, depth levels in all: nested(1) is [] and nested(2) is [[]].
  // Json::array makes the wrapping explicit, since braces around a single Json value can be taken
  // as a copy and would add no level.
  auto nested = [](int depth) {
    Json value = Json::array();
    for (int k = 1; k < depth; ++k) value = Json::array({value});
    return value;
  };
  auto s = demo();
  s.metadata["deep"] = nested(125);  // 2 levels above it: 127 in all, the reader's limit
  auto text = s.to_json();
  ASSERT_TRUE(text) << text.error().display();
  auto back = WorkflowSnapshot::from_json(*text);
  ASSERT_TRUE(back) << back.error().display();

  // 2 + 126 = 128 levels, one more than the reader takes, so the writer has to fail itself instead
  // of producing a text that cannot be read back.
  s.metadata["deep"] = nested(126);
  auto refused = s.to_json();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), WorkflowError::Kind::Serialization);
  // The reader indeed refuses such a text.
  std::string deep = *back->to_json();
  // The writer refuses to produce a text this deep, so one more level is added by hand to the
  // accepted text with 125. The position stays valid during both insertions because they happen
  // after it.
  auto at_deep = deep.find("\"deep\":");
  // The key with its quotes and colon is 7 characters long, so the new bracket lands right before
  // the value. The first "]}" after it is where the outermost array ends and the metadata object
  // closes, and the matching bracket goes between the two.
  deep.insert(at_deep + 7, "[");
  deep.insert(deep.find("]}", at_deep) + 1, "]");
  auto read = WorkflowSnapshot::from_json(deep);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().display().starts_with("serialization error: recursion limit exceeded"));

  s.metadata["deep"] = nested(1021);  // 2 + 1021 = 1023 open levels: still readable
  auto bytes = s.to_msgpack();
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(WorkflowSnapshot::from_msgpack(bytes->data(), bytes->size()));
  // 2 + 1022 = 1024 open levels, one past what the MessagePack form allows.
  s.metadata["deep"] = nested(1022);
  auto refused_bytes = s.to_msgpack();
  ASSERT_FALSE(refused_bytes);
  EXPECT_EQ(refused_bytes.error().kind(), WorkflowError::Kind::BinarySerialization);
}

// --- Pause policies and resume of serialized references ---

struct Tagged final : wf::SessionRefSerializable {
  // With fails set, travik_serialize returns an error instead of the bytes, which lets a test see
  // what a policy does with a companion that cannot be written.
  explicit Tagged(std::vector<std::uint8_t> bytes, bool fails = false) : bytes(std::move(bytes)), fails(fails) {}
  Result<std::vector<std::uint8_t>, wf::SessionRefError> travik_serialize() const override {
    if (fails) return fail(wf::SessionRefError::serialization_failed("test.Tagged", "broken"));
    return bytes;
  }
  // This tag is stored in the snapshot record beside the data, and resume uses it to find the
  // rebuilding function in the DeserializerTable.
  std::string_view travik_type_tag() const override { return "test.Tagged"; }
  std::vector<std::uint8_t> bytes;
  bool fails;
};

struct Walk {
  // The first three fields set up a row and the last three are what it expects. In rows with ok
  // false the two has_ fields are not looked at, because the loop moves on before reaching them.
  wf::SessionPausePolicy policy;
  bool plain_object;
  bool failing_companion;
  bool ok;
  bool has_serialized;
  bool has_dropped;
};

TEST(WorkflowSnapshot, PausePoliciesOverLiveReferences) {
  // PickleOrSerialize writes what it can and drops the rest, including a companion whose
  // serialization fails. WarnDrop writes nothing, not even the companion that could be written,
  // and HardError refuses although that companion is serializable.
  std::vector<Walk> table = {
      {wf::SessionPausePolicy::PickleOrError, false, false, true, true, false},
      {wf::SessionPausePolicy::PickleOrError, true, false, false, false, false},  // names the key it cannot write
      {wf::SessionPausePolicy::PickleOrSerialize, true, false, true, true, true},
      {wf::SessionPausePolicy::PickleOrSerialize, false, true, true, false, true},
      {wf::SessionPausePolicy::WarnDrop, true, false, true, false, true},
      {wf::SessionPausePolicy::HardError, false, false, false, false, false},
  };
  for (const auto& c : table) {
    // Combines policy and plain_object in one number to tell the rows apart, for instance the two
    // PickleOrSerialize rows, which differ by 1.
    SCOPED_TRACE(static_cast<int>(c.policy) * 10 + c.plain_object);
    auto inbox = std::make_shared<wf::LoopInbox>();
    auto [tx, rx] = runtime::make_broadcast<wf::StreamItem>(4);
    auto ctx = wf::Context::create(inbox, wf::StreamSender(tx, nullptr));
    // The key is returned along with the snapshot because it is made inside the coroutine, while
    // the expected error text outside has to quote it.
    auto outcome = block([&]() -> asio::awaitable<std::pair<Result<WorkflowSnapshot, WorkflowError>, std::string>> {
      co_await ctx.set_session_pause_policy(c.policy);
      co_await ctx.set_metadata("run_id", "00112233-4455-6677-8899-aabbccddeeff");
      auto registry = co_await ctx.session_refs();
      std::string plain_key;
      auto companion = std::make_shared<Tagged>(std::vector<std::uint8_t>{1, 2, 3}, c.failing_companion);
      (void)co_await registry->insert_serializable(companion);
      // A plain shared_ptr<int> has no way to serialize itself, so this is the entry that a policy
      // must refuse or drop.
      if (c.plain_object) plain_key = (co_await registry->insert(std::make_shared<int>(5)))->to_string();
      (void)co_await registry->insert_with_lifetime(std::make_shared<int>(6), wf::RefLifetime::UntilSnapshot);
      auto snapshot = co_await wf::build_snapshot(ctx, "w", Uuid::new_v4());
      // This also holds in the rows where build_snapshot fails, so the purge does not depend on
      // success. In the first row the purged entry is neither refused nor reported as dropped,
      // although it is a plain object too.
      EXPECT_EQ(co_await registry->len(), c.plain_object ? 2u : 1u);  // the UntilSnapshot entry is purged
      co_return std::make_pair(std::move(snapshot), plain_key);
    }());
    auto& [snapshot, plain_key] = outcome;
    ASSERT_EQ(snapshot.has_value(), c.ok) << (snapshot ? "" : snapshot.error().display());
    if (!snapshot) {
      EXPECT_EQ(snapshot.error().kind(), WorkflowError::Kind::SessionRefsNotSerializable);
      if (c.policy == wf::SessionPausePolicy::PickleOrError) {
        EXPECT_EQ(snapshot.error().display(),
                  "session refs cannot be serialized for snapshot: [\"" + plain_key + "\"]");
      }
      continue;
    }
    EXPECT_EQ(snapshot->metadata.contains("__travik_serialized_session_refs"), c.has_serialized);
    EXPECT_EQ(snapshot->metadata.contains("__travik_dropped_session_refs"), c.has_dropped);
    if (c.has_serialized) {
      const auto& records = snapshot->metadata["__travik_serialized_session_refs"];
      ASSERT_EQ(records.size(), 1u);
      // In the JSON metadata the bytes are an array of numbers, and the record holds just the data
      // and the tag.
      EXPECT_EQ(records.begin().value().dump(), R"({"data":[1,2,3],"type_tag":"test.Tagged"})");
    }
  }
}

// A free function with this signature, so that its address can go into the DeserializerTable.
Result<wf::SerializableHandle, wf::SessionRefError> rebuild_tagged(const std::vector<std::uint8_t>& bytes) {
  return wf::SerializableHandle(std::make_shared<Tagged>(bytes));
}

TEST(WorkflowSnapshot, ResumeRebuildsSerializedReferencesUnderTheirKeys) {
  auto s = demo();
  s.pending_events.clear();
  // The key is in capitals here and looked up in lower case below, so keys have to match by value,
  // not by spelling. The data is a string, which is read as its bytes.
  s.metadata["__travik_serialized_session_refs"] = Json{
      {"00112233-4455-6677-8899-AABBCCDDEEFF", {{"data", "hi"}, {"type_tag", "test.Tagged"}}},
  };
  wf::DeserializerTable table{{"test.Tagged", &rebuild_tagged}};
  auto registry = block([&]() -> asio::awaitable<Result<wf::SharedRegistry, WorkflowError>> {
    auto handler = co_await wf::Workflow::resume(s, {}, std::nullopt, table);
    if (!handler) co_return fail(handler.error());
    co_return handler->session_refs();
  }());
  ASSERT_TRUE(registry) << registry.error().display();
  auto companion = block((*registry)->get_serializable(*Uuid::parse("00112233-4455-6677-8899-aabbccddeeff")));
  ASSERT_TRUE(companion);
  EXPECT_EQ(*companion->travik_serialize(), (std::vector<std::uint8_t>{'h', 'i'}));

  // Both records are bad, each for its own reason: the first has a malformed key with a known tag,
  // the second a valid key with an unknown tag. The error must list both problems, not stop at the
  // first.
  s.metadata["__travik_serialized_session_refs"] = Json{
      {"not-a-key", {{"data", {1}}, {"type_tag", "test.Tagged"}}},
      {"00112233-4455-6677-8899-aabbccddeef0", {{"data", {1}}, {"type_tag", "other.Tag"}}},
  };
  // The handler is discarded and the 0 has no meaning, because only the error is examined.
  auto failed = block([&]() -> asio::awaitable<Result<int, WorkflowError>> {
    auto handler = co_await wf::Workflow::resume(s, {}, std::nullopt, table);
    if (!handler) co_return fail(handler.error());
    co_return 0;
  }());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            "session refs cannot be serialized for snapshot: [\"no registered deserializer for type_tag 'other.Tag' "
            "(key 00112233-4455-6677-8899-aabbccddeef0)\", \"invalid RegistryKey 'not-a-key'\"]");
}

}  // namespace

// The engine pieces behind the Python workflow records: remote entries of the session-reference registry, the
// remote-reference map reader, and reading one state value from its tagged JSON form.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>

#include "support/workflow_fixture.h"
#include "events/builtin_events.h"
#include "workflow/event_parts.h"
#include "workflow/lifecycle_record.h"
#include "workflow/remote_ref_map.h"
#include "workflow/snapshot.h"
#include "workflow/tagged_payload.h"

using namespace travik;
using namespace travik::testing;

namespace {

// This has to be a well-formed UUID: one test dereferences the parse result without a check, and
// the map reader refuses keys that do not parse.
constexpr const char* kKey = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// A remote entry is kept beside the main map, so each operation is checked for which of the two it
// touches and which it counts.
TEST(WorkflowRecords, RemoteEntriesLiveOnlyInTheSidecar) {
  wf::SessionRefRegistry registry;
  const Uuid key = *Uuid::parse(kKey);
  block([&]() -> asio::awaitable<int> {
    // Arguments built outside the co_await expressions: g++ 12 mishandles temporaries inside one.
    const wf::RemoteRefDescriptor remote{"node-a", "my.Type", 42};
    (void)co_await registry.insert(std::make_shared<int>(1));
    co_await registry.insert_remote(key, remote);
    EXPECT_TRUE(co_await registry.is_remote(key));
    auto descriptor = co_await registry.get_remote(key);
    EXPECT_TRUE(descriptor && descriptor->type_tag == "my.Type" && descriptor->created_at_epoch_ms == 42);
    // Only the int counts here; the remote entry shows up in remote_entries() and not in the
    // length.
    EXPECT_EQ(co_await registry.len(), 1u);
    EXPECT_EQ((co_await registry.remote_entries()).size(), 1u);
    EXPECT_FALSE(co_await registry.remove(key));  // not in the main map, cleared from the sidecar all the same
    EXPECT_FALSE(co_await registry.is_remote(key));
    // The removal above took the remote entry away, so it is filed again to give the drain
    // something to clear.
    co_await registry.insert_remote(key, remote);
    // The drain reports the one entry of the main map, yet it empties the remote entries as well,
    // which the next line shows.
    EXPECT_EQ(co_await registry.drain(), 1u);
    EXPECT_TRUE((co_await registry.remote_entries()).empty());
    co_return 0;
  }());
}

// The reader takes text and not parsed JSON, which matters for repeated names: a parsed object
// would already have merged them.
TEST(WorkflowRecords, RemoteRefMapReader) {
  const std::string key = kKey;
  struct Case {
    std::string text;
    std::string error;  // empty: read; else the start of the error
    std::string type_tag = "t";
  };
  // A descriptor may be an object, where unknown fields are ignored, or an array of exactly three
  // values in the order node, type tag, time. Repetition is treated in two ways: a field named
  // twice in one descriptor is an error, while a key given twice keeps the later descriptor, here
  // the one tagged "b".
  const Case cases[] = {
      {R"({")" + key + R"(": {"origin_node_id": "n", "type_tag": "t", "created_at_epoch_ms": 5, "extra": [1]}})", ""},
      {R"({")" + key + R"(": ["n", "t", 5]})", ""},
      {R"({")" + key + R"(": {"origin_node_id": "n", "type_tag": "t"}})", "missing field `created_at_epoch_ms`"},
      {R"({")" + key + R"(": {"origin_node_id": "n", "type_tag": "t", "type_tag": "u"}})",
       "duplicate field `type_tag`"},
      {R"({"nope": ["n", "t", 5]})", "UUID parsing failed: "},
      {R"({")" + key + R"(": ["n", "t"]})", "invalid length 2, expected struct RemoteRefDescriptor with 3 elements"},
      {R"({")" + key + R"(": ["n", "t", -1]})", "invalid value"},
      {R"({")" + key + R"(": 5})", "invalid type"},
      {R"([])", "invalid type"},
      {R"({")" + key + R"(": ["n", "a", 1], ")" + key + R"(": ["n", "b", 2]})", "", "b"},
  };
  for (const Case& c : cases) {
    auto read = wf::remote_ref_map_from_json(c.text);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on a good read.
      ASSERT_TRUE(read) << c.text << ": " << read.error().display();
      ASSERT_EQ(read->size(), 1u) << c.text;
      const auto& descriptor = read->begin()->second;
      EXPECT_EQ(read->begin()->first.to_string(), key);
      EXPECT_EQ(descriptor.type_tag, c.type_tag) << c.text;
    } else {
      ASSERT_FALSE(read) << c.text;
      // A search from the end limited to position 0 is a prefix test; the rest of the message is
      // left open.
      EXPECT_EQ(read.error().display().rfind(c.error, 0), 0u) << c.text << " gave " << read.error().display();
    }
  }
  auto empty = wf::remote_ref_map_from_json("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(WorkflowRecords, StateValueNamesAndDebugText) {
  struct Case {
    wf::StateValue value;
    std::string_view kind;
    std::string_view variant;
    std::string debug;
  };
  // The debug text gives a length for the two byte kinds and none for JSON, and it does not show
  // the content of any of them.
  const Case cases[] = {
      {wf::StateValue::of_json(Json{{"a", 1}}), "json", "Json", "StateValue.Json(...)"},
      {wf::StateValue::of_bytes({1, 2, 3}), "bytes", "Bytes", "StateValue.Bytes(len=3)"},
      {wf::StateValue::of_native({}), "native", "Native", "StateValue.Native(len=0)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wf::state_value_kind_name(c.value.kind), c.kind);
    EXPECT_EQ(wf::state_value_variant_name(c.value.kind), c.variant);
    EXPECT_EQ(wf::state_value_debug_text(c.value), c.debug);
  }
}

TEST(WorkflowRecords, StateValueFromTaggedJson) {
  // Bytes may be given as a string, whose characters become the values: "hi" is read as 104, 105.
  auto bytes = wf::state_value_from_json(Json{{"Bytes", "hi"}});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->kind, wf::StateValue::Kind::Bytes);
  EXPECT_EQ(bytes->bytes, (std::vector<std::uint8_t>{104, 105}));
  auto native = wf::state_value_from_json(Json{{"Native", Json::array({1, 2})}});
  ASSERT_TRUE(native);
  EXPECT_EQ(native->kind, wf::StateValue::Kind::Native);
  auto json = wf::state_value_from_json(Json{{"Json", Json{{"a", 1}}}});
  ASSERT_TRUE(json);
  EXPECT_EQ(json->json.get(), (Json{{"a", 1}}));
  // Bytes are written as an array of numbers whichever way they were read, so the string "hi" does
  // not come back as a string.
  EXPECT_EQ(wf::state_value_to_json(*bytes).dump(), R"({"Bytes":[104,105]})");
  EXPECT_EQ(wf::state_value_to_json(*native).dump(), R"({"Native":[1,2]})");
  EXPECT_EQ(wf::state_value_to_json(*json).dump(), R"({"Json":{"a":1}})");
  // The form must be an object with one key, and the tag is case-sensitive, so "json" is refused.
  // A number is no byte array, and 256 is one more than a byte can hold.
  const std::pair<Json, std::string> refused[] = {
      {Json::object(), "map with a single key"},
      {Json{{"json", 1}}, "Json"},
      {Json{{"Bytes", 5}}, "byte array"},
      {Json{{"Bytes", Json::array({256})}}, "u8"},
  };
  for (const auto& [form, text] : refused) {
    auto read = wf::state_value_from_json(form);
    ASSERT_FALSE(read) << form.dump();
    EXPECT_NE(read.error().find(text), std::string::npos) << form.dump() << " gave " << read.error();
  }
}

TEST(WorkflowRecords, EventsFromAndToTheirTypeAndData) {
  struct Case {
    const char* type;
    const char* data;
    const char* engine_type;
    const char* engine_form;  // the engine event's JSON form
    const char* data_back;    // what event_data_of gives for it
  };
  // A stop event keeps only the "result" of an object that has one, so "other" is lost in the
  // first case. Without that key the whole object is the result, and so is a value that is no
  // object, such as 7. A start event wraps its data and event_data_of unwraps it again; the event
  // named "Mine" passes through unchanged.
  const Case cases[] = {
      {"travik::StopEvent", R"({"result":[1],"other":2})", "travik::StopEvent", R"({"result":[1]})",
       R"({"result":[1]})"},
      {"travik::StopEvent", R"({"other":2})", "travik::StopEvent", R"({"result":{"other":2}})",
       R"({"result":{"other":2}})"},
      {"travik::StopEvent", "7", "travik::StopEvent", R"({"result":7})", R"({"result":7})"},
      {"travik::StartEvent", R"({"x":1})", "travik::StartEvent", R"({"data":{"x":1}})", R"({"x":1})"},
      {"Mine", R"({"x":1})", "Mine", R"({"x":1})", R"({"x":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.data);
    auto engine = wf::event_from_parts(c.type, Json::parse(c.data));
    EXPECT_EQ(engine->event_type(), c.engine_type);
    EXPECT_EQ(engine->to_json().dump(), c.engine_form);
    EXPECT_EQ(wf::event_data_of(*engine).dump(), c.data_back);
  }
  // An input request is not unwrapped: its data is its whole JSON form.
  EXPECT_EQ(wf::event_data_of(events::InputRequestEvent("r", "p", Json(nullptr))).dump(),
            events::InputRequestEvent("r", "p", Json(nullptr)).to_json().dump());
  // The key's presence decides, not its value: a null result is given as null and not as the
  // object around it.
  EXPECT_EQ(wf::stop_result_of(Json::parse(R"({"result":null})")), Json(nullptr));
  EXPECT_EQ(wf::stop_result_of(Json::array({1})), Json::array({1}));
}

TEST(WorkflowRecords, TaggedPayloadsAndTheTagsASnapshotRecords) {
  auto written = wf::write_tagged_payload("m.C", "body");
  ASSERT_TRUE(written);
  // The payload is a four-byte length of the tag, high byte first, then the tag and the body: 4 +
  // 3 + 4 = 11 bytes. The length is passed because the text starts with zero bytes, at which a
  // plain C string would end.
  EXPECT_EQ(*written, std::string("\0\0\0\3m.Cbody", 11));
  auto read = wf::read_tagged_payload(*written);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->tag, "m.C");
  EXPECT_EQ(read->body, "body");
  // Four zero bytes are the shortest valid payload: an empty tag and an empty body.
  auto empty_body = wf::read_tagged_payload(std::string("\0\0\0\0", 4));
  ASSERT_TRUE(empty_body);
  EXPECT_EQ(empty_body->tag, "");
  EXPECT_EQ(empty_body->body, "");
  // Three bytes cannot hold the length, and a declared 5 exceeds the three bytes that follow. The
  // largest possible length must be refused in the same way, without wrapping round when it is
  // added to the prefix size.
  const std::pair<std::string, const char*> refused[] = {
      {std::string("\0\0\0", 3), "payload too short to contain type tag prefix"},
      {std::string("\0\0\0\5m.C", 7), "payload shorter than declared type tag length"},
      {std::string("\xff\xff\xff\xff", 4), "payload shorter than declared type tag length"},
  };
  for (const auto& [payload, text] : refused) {
    auto refusal = wf::read_tagged_payload(payload);
    ASSERT_FALSE(refusal);
    EXPECT_EQ(refusal.error(), text);
  }

  wf::MetadataMap metadata;
  // Metadata without the entry gives no tags and is not an error.
  EXPECT_TRUE(wf::serialized_ref_tags(metadata).empty());
  metadata[std::string(wf::kSerializedRefsKey)] = Json::parse(
      R"({"b":{"type_tag":"t.B","data":[]},"a":{"type_tag":"t.A"},"c":{"type_tag":3},"d":[],"e":{"type_tag":"t.E"}})");
  // Entries without a usable tag are passed over: "c" has a number for a tag and "d" is no object.
  // "a" counts even though it has no data. The tags come out in order, although "b" was written
  // first.
  EXPECT_EQ(wf::serialized_ref_tags(metadata), (std::vector<std::string>{"t.A", "t.B", "t.E"}));
  // An entry that is not an object at all gives no tags either.
  metadata[std::string(wf::kSerializedRefsKey)] = Json::array();
  EXPECT_TRUE(wf::serialized_ref_tags(metadata).empty());
}

TEST(WorkflowRecords, LifecycleRecordReadsAsTheDynamicEventItStandsFor) {
  struct Case {
    wf::LifecycleRecord record;
    const char* json;
  };
  // The helper sets the members by name, so a case can leave out any part by passing an empty
  // optional.
  auto record = [](std::string_view kind, std::optional<std::string> step, std::optional<std::string> type,
                   std::optional<std::uint64_t> duration, std::optional<std::string> error) {
    wf::LifecycleRecord out;
    out.kind = kind;
    out.step_name = std::move(step);
    out.routed_type = std::move(type);
    out.duration_ms = duration;
    out.error = std::move(error);
    return out;
  };
  // Only the parts that are set are written, in alphabetical order. A duration of 0 is set and so
  // appears, unlike a missing one, and quotes in names and errors must be escaped.
  const Case cases[] = {
      {record("event_routed", {}, "E1", {}, {}), R"({"event_type":"E1","kind":"event_routed"})"},
      {record("step_started", "s", "E1", {}, {}), R"({"event_type":"E1","kind":"step_started","step_name":"s"})"},
      {record("step_completed", "s", {}, 3, {}), R"({"duration_ms":3,"kind":"step_completed","step_name":"s"})"},
      {record("step_failed", "s \"q\"", {}, 0, "bad \"x\""),
       R"({"duration_ms":0,"error":"bad \"x\"","kind":"step_failed","step_name":"s \"q\""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.record.to_json().dump(), c.json);
    EXPECT_EQ(c.record.event_type(), "travik::lifecycle");
    // The dynamic event is built from the expected text and not from the record, so its debug
    // string is an independent measure for the record's own.
    const events::DynamicEvent dynamic("travik::lifecycle", Json::parse(c.json));
    EXPECT_EQ(c.record.debug_string(), dynamic.debug_string());
    // The copy is compared through its JSON form, which must survive cloning with nothing lost.
    auto copy = c.record.clone_boxed();
    EXPECT_EQ(copy->to_json(), c.record.to_json());
  }
}

}  // namespace

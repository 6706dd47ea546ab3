// WorkflowCheckpoint: the exact MessagePack bytes written, the tolerance of the MessagePack and JSON
// readers, decode()'s fallback, and PersistError's texts.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "persist/checkpoint.h"

namespace travik::persist {
namespace {

using namespace std::chrono;

// Builds one example checkpoint in three forms, as a C++ value, as hand-assembled MessagePack and
// as JSON text, and checks that WorkflowCheckpoint's writer and readers agree on it. The writer is
// pinned byte for byte; the readers are fed variants of the example and must either return a value
// equal to example() or fail with a given text. decode tries MessagePack first and falls back to
// JSON. The depth tests hold both formats to their limits, and the last tests cover error texts
// and the conversions json_map_of and timestamp_of.
std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02X}", c);
  return out;
}

// Blanks are there for grouping and are dropped first; then two digits make one byte, so "C4 01"
// gives two bytes. An odd last digit is left out without notice.
std::string unhex(std::string_view text) {
  std::string out;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  for (std::size_t k = 0; k + 1 < digits.size(); k += 2)
    out += static_cast<char>(std::stoi(digits.substr(k, 2), nullptr, 16));
  return out;
}

// MessagePack pieces for hand-made inputs (short forms only).
std::string str(std::string_view text) {
  // Up to 31 bytes the length sits in the first byte, so demo starts with A4; longer text takes D9
  // and a one-byte length, which holds up to 255.
  if (text.size() <= 31) return std::string(1, static_cast<char>(0xA0 + text.size())) + std::string(text);
  return std::string("\xD9") + static_cast<char>(text.size()) + std::string(text);
}
// The count is added to the type byte, as in 86 for six pairs, so it must stay at 15 or below; arr
// has the same range.
std::string map(int n) { return std::string(1, static_cast<char>(0x80 + n)); }
std::string arr(int n) { return std::string(1, static_cast<char>(0x90 + n)); }
const std::string kNil = "\xC0";

const Uuid kRunId = *Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
const SystemTime kInstant = sys_days(2024y / 5 / 1) + 12h + 250ms;

// The reader tests compare against this value, so it has to stay in step with Fields and the JSON
// texts below.
WorkflowCheckpoint example() {
  WorkflowCheckpoint c;
  c.workflow_name = "demo";
  c.run_id = kRunId;
  c.timestamp = kInstant;
  c.state["count"] = Json(3);
  c.pending_events.push_back({"Tick", Json(nullptr)});
  return c;
}

std::string field(std::string_view name) { return str(name); }
std::string run_id_bin() { return unhex("C410 00112233445566778899AABBCCDDEEFF"); }
std::string timestamp_str() { return str("2024-05-01T12:00:00.250Z"); }
std::string events_one() { return arr(1) + map(2) + str("event_type") + str("Tick") + str("data") + kNil; }
std::string state_one() { return map(1) + str("count") + "\x03"; }

TEST(CheckpointMsgpack, ExampleBytesExactly) {
  auto bytes = example().to_msgpack();
  ASSERT_TRUE(bytes);
  // B8 is A0 plus 24, the length of the timestamp. It stands in a literal of its own because a hex
  // escape takes in all the hex digits that follow it, here 2024.
  std::string want = "\x86" + str("workflow_name") + str("demo") + str("run_id") + run_id_bin() + str("timestamp") +
                     "\xB8" + "2024-05-01T12:00:00.250Z" + str("state") + unhex("81 A5 636F756E74 03") +
                     str("pending_events") + unhex("91 82") + unhex("AA") + "event_type" + unhex("A4 5469636B") +
                     unhex("A4 64617461 C0") + unhex("A8 6D65746164617461") + "\x80";
  EXPECT_EQ(hex(*bytes), hex(want));
  EXPECT_EQ(hex(bytes->substr(0, 15)), "86AD776F726B666C6F775F6E616D65");
}

TEST(CheckpointMsgpack, EmptyCheckpoint) {
  WorkflowCheckpoint c;
  c.run_id = kRunId;
  c.timestamp = sys_days(2024y / 5 / 1) + 12h;
  auto bytes = c.to_msgpack();
  ASSERT_TRUE(bytes);
  // Empty fields are written, not skipped: A0 is an empty string, 80 an empty map and 90 an empty
  // array. The reader depends on this, as it rejects a map that lacks a field such as metadata.
  std::string want = "\x86" + str("workflow_name") + "\xA0" + str("run_id") + run_id_bin() + str("timestamp") +
                     str("2024-05-01T12:00:00Z") + str("state") + "\x80" + str("pending_events") + "\x90" +
                     str("metadata") + "\x80";
  EXPECT_EQ(hex(*bytes), hex(want));
}

TEST(CheckpointMsgpack, TimestampFractions) {
  // The fraction is written with 0, 3, 6 or 9 digits, the shortest group that loses nothing:
  // 1,500,000 ns is 1.5 ms and needs six digits, .001500.
  struct Case {
    nanoseconds fraction;
    std::string text;
  } cases[] = {
      {0ns, "2024-05-01T12:00:00Z"},
      {250'000'000ns, "2024-05-01T12:00:00.250Z"},
      {1'500'000ns, "2024-05-01T12:00:00.001500Z"},
      {123'456'789ns, "2024-05-01T12:00:00.123456789Z"},
  };
  for (const auto& c : cases) {
    WorkflowCheckpoint cp;
    cp.timestamp = sys_days(2024y / 5 / 1) + 12h + c.fraction;
    auto bytes = cp.to_msgpack();
    ASSERT_TRUE(bytes);
    EXPECT_NE(bytes->find(str(c.text)), std::string::npos) << c.text;
    auto back = WorkflowCheckpoint::from_msgpack(*bytes);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->timestamp, cp.timestamp) << c.text;
  }
}

TEST(CheckpointMsgpack, NumberForms) {
  // Integers take the shortest form for their value, with edges at 127/128, 255/256 and -32/-33,
  // whereas 2.0 stays a 64-bit float. In the last row a comes before b because the object's keys
  // are kept sorted.
  struct Case {
    Json value;
    std::string bytes;
  } cases[] = {
      {Json(127), "7F"},
      {Json(128), "CC80"},
      {Json(255u), "CCFF"},
      {Json(256), "CD0100"},
      {Json(65536), "CE00010000"},
      {Json(std::uint64_t{1} << 32), "CF0000000100000000"},
      {Json(-1), "FF"},
      {Json(-32), "E0"},
      {Json(-33), "D0DF"},
      {Json(-129), "D1FF7F"},
      {Json(-32769), "D2FFFF7FFF"},
      {Json(std::int64_t{-1} << 40), "D3FFFFFF0000000000"},
      {Json(2.0), "CB4000000000000000"},
      {Json(true), "C3"},
      {Json(nullptr), "C0"},
      {Json::parse(R"({"b":1,"a":[]})"), "82A16190A16201"},
  };
  for (const auto& c : cases) {
    WorkflowCheckpoint cp;
    cp.state["v"] = c.value;
    auto bytes = cp.to_msgpack();
    ASSERT_TRUE(bytes);
    // Searching for the key together with the map around it finds where the value starts; two hex
    // digits make one byte, so CD0100 compares three bytes there.
    const std::string prefix = str("state") + map(1) + str("v");
    auto at = bytes->find(prefix);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(hex(bytes->substr(at + prefix.size(), c.bytes.size() / 2)), c.bytes) << c.value.dump();
    auto back = WorkflowCheckpoint::from_msgpack(*bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->state.at("v").get(), c.value) << c.value.dump();
    // Equality of Json numbers ignores signedness, so the type is checked apart: Json(127) is
    // built as signed but read back as unsigned, while negative integers stay signed.
    EXPECT_EQ(back->state.at("v").get().type(), c.value.is_number_integer() && c.value.get<std::int64_t>() >= 0
                                                    ? Json::value_t::number_unsigned
                                                    : c.value.type())
        << c.value.dump();
  }
}

TEST(CheckpointMsgpack, RoundTrip) {
  auto c = example();
  c.metadata["nested"] = Json::parse(R"({"list":[1,-2,2.5,"x",null,{"k":false}]})");
  c.pending_events.push_back({"Other", Json::parse(R"([1,2,3])")});
  auto bytes = c.to_msgpack();
  ASSERT_TRUE(bytes);
  auto back = WorkflowCheckpoint::from_msgpack(*bytes);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, c);
}

// A checkpoint map with the six fields, each replaceable.
struct Fields {
  // A member holds key and value together, so clearing it removes the whole pair and replacing it
  // can change the key's form as well.
  std::string name = field("workflow_name") + str("demo");
  std::string run = field("run_id") + run_id_bin();
  std::string time = field("timestamp") + timestamp_str();
  std::string state = field("state") + state_one();
  std::string events = field("pending_events") + events_one();
  std::string meta = field("metadata") + "\x80";
  // Raw pairs appended at the end; build cannot count them, so extra_pairs must be set to match.
  std::string extra;
  int extra_pairs = 0;
  // The map header must agree with the pairs that follow: the six members give 86, one cleared
  // member 85, one extra pair 87.
  std::string build() const {
    int pairs = extra_pairs;
    for (const auto* part : {&name, &run, &time, &state, &events, &meta})
      if (!part->empty()) ++pairs;
    return map(pairs) + name + run + time + state + events + meta + extra;
  }
};

TEST(CheckpointMsgpack, ReaderTolerance) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;  // empty: reads as the example
  };
  std::vector<Case> cases;
  cases.push_back({"the written form", Fields{}.build(), ""});
  {
    Fields f;
    f.extra = str("version") + "\x02";
    f.extra_pairs = 1;
    cases.push_back({"unknown key ignored", f.build(), ""});
  }
  {
    Fields f;
    // Skipping an unknown key takes its whole value along, here an array of a map and one binary
    // byte. Binary is accepted in this place although it is refused inside state.
    f.extra = str("junk") + arr(2) + map(1) + str("a") + "\x01" + "\xC4\x01x";
    f.extra_pairs = 1;
    cases.push_back({"unknown key with a nested value", f.build(), ""});
  }
  {
    Fields f;
    // Fields can be keyed by their position counted from 0, so run_id is 1 and metadata 5; a
    // number above that is an unknown key.
    f.run = std::string("\x01") + run_id_bin();
    cases.push_back({"integer key 1 for run_id", f.build(), ""});
  }
  {
    Fields f;
    f.extra = "\x09" + str("x");
    f.extra_pairs = 1;
    cases.push_back({"integer key above 5 ignored", f.build(), ""});
  }
  {
    Fields f;
    f.name = unhex("C40D") + "workflow_name" + unhex("C404") + "demo";
    cases.push_back({"binary key and binary text", f.build(), ""});
  }
  {
    Fields f;
    f.run = field("run_id") + str("00112233-4455-6677-8899-AABBCCDDEEFF");
    cases.push_back({"run id as text", f.build(), ""});
  }
  {
    Fields f;
    // DC 0010 opens an array of 16. Values above 7F need the prefix CC, which is why the second
    // half takes two bytes for each number.
    f.run = field("run_id") + unhex("DC0010 00 11 22 33 44 55 66 77 CC88 CC99 CCAA CCBB CCCC CCDD CCEE CCFF");
    cases.push_back({"run id as 16 integers", f.build(), ""});
  }
  {
    Fields f;
    f.run = field("run_id") + str("not-a-uuid");
    cases.push_back({"run id text that is no UUID", f.build(), "UUID parsing failed: "});
  }
  {
    Fields f;
    // 14:00 at +02:00 is 12:00 UTC, so this equals the example; the blank in place of T is
    // accepted too.
    f.time = field("timestamp") + str("2024-05-01 14:00:00.250+02:00");
    cases.push_back({"timestamp with an offset", f.build(), ""});
  }
  {
    Fields f;
    // The repeat is refused even though both values are the same, unlike a repeated key inside
    // state, where the later value replaces the first.
    f.extra = field("run_id") + run_id_bin();
    f.extra_pairs = 1;
    cases.push_back({"run_id twice", f.build(), "duplicate field `run_id`"});
  }
  {
    Fields f;
    f.meta.clear();
    cases.push_back({"metadata missing", f.build(), "missing field `metadata`"});
  }
  {
    Fields f;
    f.meta.clear();
    // Of two missing fields the one that comes first in field order is reported, so metadata is
    // not mentioned.
    f.time.clear();
    cases.push_back({"timestamp and metadata missing", f.build(), "missing field `timestamp`"});
  }
  {
    Fields f;
    f.state = field("state") + kNil;
    cases.push_back({"state nil", f.build(), "invalid type"});
  }
  {
    Fields f;
    f.events = field("pending_events") + arr(1) + map(1) + str("event_type") + str("Tick");
    cases.push_back({"event without data", f.build(), "missing field `data`"});
  }
  {
    Fields f;
    f.events = field("pending_events") + arr(1) + arr(2) + str("Tick") + kNil;
    cases.push_back({"event as a pair", f.build(), ""});
  }
  {
    Fields f;
    // A zero byte in a literal would end the C string at once, so key 0 is built with an explicit
    // count.
    f.events = field("pending_events") + arr(1) + map(2) + std::string(1, '\0') + str("Tick") + "\x01" + kNil;
    cases.push_back({"event with integer keys", f.build(), ""});
  }
  {
    Fields f;
    f.events = field("pending_events") + arr(1) + arr(1) + str("Tick");
    cases.push_back(
        {"event pair too short", f.build(), "invalid length 1, expected struct SerializedEvent with 2 elements"});
  }
  {
    Fields f;
    f.state = field("state") + map(2) + str("count") + "\x01" + str("count") + "\x03";
    cases.push_back({"repeated state key: the last wins", f.build(), ""});
  }
  {
    Fields f;
    f.extra = std::string(1, '\xC3') + "\x01";
    f.extra_pairs = 1;
    cases.push_back({"boolean key", f.build(), "invalid type"});
  }
  {
    Fields f;
    f.state = field("state") + map(1) + str("count") + unhex("C401") + "x";
    cases.push_back({"binary value in state", f.build(), "invalid type"});
  }
  cases.push_back(
      {"array form", arr(6) + str("demo") + run_id_bin() + timestamp_str() + state_one() + events_one() + "\x80", ""});
  cases.push_back({"array form too short",
                   arr(5) + str("demo") + run_id_bin() + timestamp_str() + state_one() + events_one(),
                   "invalid length 5, expected struct WorkflowCheckpoint with 6 elements"});
  // One value is read and the rest left alone, whereas from_json refuses any text but blanks after
  // the object.
  cases.push_back({"trailing bytes ignored", Fields{}.build() + "garbage", ""});
  cases.push_back({"binary at the top", unhex("C40100"), "struct WorkflowCheckpoint"});
  cases.push_back({"integer at the top", "\x05", "struct WorkflowCheckpoint"});
  // The cut at 40 bytes falls inside the run id, after 11 of its 16 bytes.
  cases.push_back({"truncated", Fields{}.build().substr(0, 40), "unexpected end of input"});
  // About four billion bytes are announced and two follow, so the declared length has to be held
  // against the input that is left.
  cases.push_back({"huge declared string", map(1) + unhex("DBFFFFFFFF") + "ab", "unexpected end of input"});

  for (const auto& c : cases) {
    auto read = WorkflowCheckpoint::from_msgpack(c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.what << ": " << read.error();
      EXPECT_EQ(*read, example()) << c.what;
    } else {
      ASSERT_FALSE(read) << c.what;
      EXPECT_NE(read.error().find(c.error), std::string::npos) << c.what << ": " << read.error();
    }
  }
}

TEST(CheckpointMsgpack, Float32NanReadsAsNull) {
  Fields f;
  // CA 7FC00000 is a 32-bit NaN, for which JSON has no number, so it becomes null rather than an
  // error.
  f.state = field("state") + map(1) + str("count") + unhex("CA7FC00000");
  auto read = WorkflowCheckpoint::from_msgpack(f.build());
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(read->state.at("count").get().is_null());
}

// Arrays nested `levels` deep as one state value; the checkpoint map and the state map are levels 1 and 2.
Json nested(int levels) {
  // The innermost empty array is level 1 and the loop wraps it levels - 1 times, so nested(3) is
  // [[[]]].
  Json value = Json::array();
  for (int k = 1; k < levels; ++k) value = Json::array({std::move(value)});
  return value;
}

TEST(CheckpointMsgpack, DepthLimitHoldsForWriterAndReader) {
  WorkflowCheckpoint deepest = example();
  // Two maps around 1021 arrays make 1023 levels, the deepest that both writer and reader take.
  deepest.state["deep"] = nested(1023 - 2);
  auto bytes = deepest.to_msgpack();
  ASSERT_TRUE(bytes) << bytes.error().display();
  auto back = WorkflowCheckpoint::from_msgpack(*bytes);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, deepest);

  // One level more would be stored but never read back: refused when written.
  WorkflowCheckpoint too_deep = example();
  too_deep.state["deep"] = nested(1024 - 2);
  auto refused = too_deep.to_msgpack();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), PersistError::Kind::BinarySerialization);
  EXPECT_EQ(refused.error().display(), "binary serialization error: depth limit exceeded");

  WorkflowCheckpoint deep_event = example();
  // Event data lies under three containers, the checkpoint map, the events array and the event
  // map, so 3 is subtracted: 1024 levels fail, 1023 pass.
  deep_event.pending_events[0].data = nested(1024 - 3);
  EXPECT_FALSE(deep_event.to_msgpack());
  deep_event.pending_events[0].data = nested(1023 - 3);
  EXPECT_TRUE(deep_event.to_msgpack());

  // The reader stops at the same place on input from elsewhere.
  std::string deep_input = map(1) + str("state") + map(1) + str("d") + std::string(1022, '\x91') + "\x90";
  // Two maps and 1023 arrays make 1025 levels. The depth error is reported although other fields
  // are missing as well, since their absence is known only once the map has ended.
  auto read = WorkflowCheckpoint::from_msgpack(deep_input);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "depth limit exceeded");
}

TEST(CheckpointJson, ReadsTheObjectForm) {
  const std::string text = R"({"workflow_name":"demo","run_id":"00112233-4455-6677-8899-AABBCCDDEEFF",
    "timestamp":"2024-05-01 14:00:00.250+02:00","state":{"count":3},
    "pending_events":[{"event_type":"Tick","data":null}],"metadata":{},"extra":[1]})";
  auto read = WorkflowCheckpoint::from_json(text);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, example());
  EXPECT_TRUE(WorkflowCheckpoint::from_json(text + "\n"));
  auto trailing = WorkflowCheckpoint::from_json(text + "x");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().message(), "trailing characters");
}

TEST(CheckpointJson, ErrorsCarryThePosition) {
  // Columns count from 1 and point at the last character read: 24 is the closing brace of the
  // first text, 36 the closing quote of the second workflow_name.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"workflow_name":"demo"})", "missing field `run_id` at line 1 column 24"},
      {R"({"workflow_name":"a","workflow_name":"b"})", "duplicate field `workflow_name` at line 1 column 36"},
      {R"(["demo"])", "invalid length 1, expected struct WorkflowCheckpoint with 6 elements at line 1 column 8"},
      {"5", "invalid type: integer `5`, expected struct WorkflowCheckpoint at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto read = WorkflowCheckpoint::from_json(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().display(), c.error) << c.text;
  }
  std::string deep =
      R"({"workflow_name":"x","run_id":"00112233-4455-6677-8899-aabbccddeeff","timestamp":"2024-05-01T12:00:00Z","state":{"d":)";
  // The object and state are two levels, so 125 arrays reach 127 and pass, while 126 reach 128 and
  // fail.
  std::string ok = deep + std::string(125, '[') + std::string(125, ']') + R"(},"pending_events":[],"metadata":{}})";
  EXPECT_TRUE(WorkflowCheckpoint::from_json(ok));
  std::string too_deep =
      deep + std::string(126, '[') + std::string(126, ']') + R"(},"pending_events":[],"metadata":{}})";
  auto refused = WorkflowCheckpoint::from_json(too_deep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "recursion limit exceeded");
}

TEST(CheckpointDecode, FallsBackToJsonAndReportsItsError) {
  auto packed = example().to_msgpack();
  ASSERT_TRUE(packed);
  EXPECT_EQ(*WorkflowCheckpoint::decode(*packed), example());
  // An opening brace is byte 7B, which MessagePack reads as the integer 123, so the first attempt
  // fails and the JSON reader takes over. It accepts an event as a pair too.
  const std::string text = R"({"workflow_name":"demo","run_id":"00112233445566778899aabbccddeeff",
    "timestamp":"2024-05-01T12:00:00.25Z","state":{"count":3},"pending_events":[["Tick",null]],"metadata":{}})";
  auto from_text = WorkflowCheckpoint::decode(text);
  ASSERT_TRUE(from_text) << from_text.error().display();
  EXPECT_EQ(*from_text, example());

  // When both readers fail, the JSON error is the one reported. Twenty bytes of the packed form
  // end right after demo, and the first byte 86 cannot start a JSON value, hence column 1.
  struct Case {
    std::string bytes;
    std::string display;
  } cases[] = {
      {"", "serialization error: EOF while parsing a value at line 1 column 0"},
      {packed->substr(0, 20), "serialization error: expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto read = WorkflowCheckpoint::decode(c.bytes);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), PersistError::Kind::Serialization);
    EXPECT_EQ(read.error().display(), c.display);
  }
}

TEST(PersistError, Texts) {
  struct Case {
    PersistError error;
    std::string display;
  } cases[] = {
      {PersistError::storage("s"), "storage error: s"},
      {PersistError::not_found(*Uuid::parse("00112233-4455-6677-8899-AABBCCDDEEFF")),
       "checkpoint not found: 00112233-4455-6677-8899-aabbccddeeff"},
      {PersistError::database("Database already open. Cannot acquire lock."),
       "database error: Database already open. Cannot acquire lock."},
      {PersistError::binary_serialization("b"), "binary serialization error: b"},
      {PersistError::redis("r"), "redis error: r"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.display);
}

// A map from an object; every other kind named in the message as the checkpoint's callers show it.
TEST(CheckpointValues, JsonMapOf) {
  auto map = json_map_of(Json::parse(R"({"b": [1], "a": null})"));
  ASSERT_TRUE(map);
  ASSERT_EQ(map->size(), 2u);
  EXPECT_EQ(map->at("b").get(), Json::parse("[1]"));
  EXPECT_TRUE(map->at("a").get().is_null());
  EXPECT_TRUE(json_map_of(Json::object())->empty());
  // The largest unsigned value must not turn negative, text is shown with its inner quote escaped,
  // and 2.0 loses its fraction in the message.
  struct Case {
    Json value;
    std::string message;
  } cases[] = {
      {Json(nullptr), "invalid type: unit, expected a map"},
      {Json(true), "invalid type: boolean `true`, expected a map"},
      {Json(std::uint64_t{18446744073709551615u}), "invalid type: integer `18446744073709551615`, expected a map"},
      {Json(std::int64_t{-5}), "invalid type: integer `-5`, expected a map"},
      {Json(1.5), "invalid type: floating point `1.5`, expected a map"},
      {Json(2.0), "invalid type: floating point `2`, expected a map"},  // display form
      {Json("a\"b"), "invalid type: string \"a\\\"b\", expected a map"},
      {Json::array(), "invalid type: sequence, expected a map"},
  };
  for (const auto& c : cases) {
    auto result = json_map_of(c.value);
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error(), c.message);
  }
}

TEST(CheckpointValues, TimestampOf) {
  // Empty text stands for the current time, which has no fixed value to compare with, so it is
  // bracketed by readings taken before and after.
  const WideInstant before = wide_now();
  auto now = timestamp_of("");
  ASSERT_TRUE(now);
  EXPECT_GE(*now, before);
  EXPECT_LE(*now, wide_now());
  // 03:04:05.5 at +01:00 is one hour earlier in UTC, and the half second is written with three
  // digits.
  auto given = timestamp_of("2024-01-02T03:04:05.5+01:00");
  ASSERT_TRUE(given);
  EXPECT_EQ(format_rfc3339(*given), "2024-01-02T02:04:05.500Z");
  auto bad = timestamp_of("yesterday");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid timestamp (expected RFC-3339): ")) << bad.error();
}

}  // namespace
}  // namespace travik::persist

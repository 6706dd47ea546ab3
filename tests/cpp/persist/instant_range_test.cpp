// Instants of every year the writers produce (0000 to 9999, and signed years that an offset carries past
// either end) read and write back byte for byte in checkpoints and in workflow and pipeline snapshots.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "persist/checkpoint.h"
#include "pipeline/records.h"
#include "workflow/snapshot.h"

namespace travik {
namespace {

struct Case {
  const char* read;     // the text given
  const char* written;  // the text every writer gives back, and reads again unchanged
};

// Fractions are written in groups of three digits, so .5 becomes .500. The 1677 and 2262 entries
// lie on and just past the limits of a signed 64-bit count of nanoseconds since 1970. Offsets are
// folded into UTC: midnight at +01:00 on the first day of year 0000 is 23:00 on the last day of
// year -0001. Second 60 stays 60 and does not roll over into the next minute.
const Case kCases[] = {
    {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
    {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
    {"1600-02-29T12:00:00.5Z", "1600-02-29T12:00:00.500Z"},
    {"1677-09-21T00:12:43.145224191Z", "1677-09-21T00:12:43.145224191Z"},
    {"1677-09-21T00:12:43.145224192Z", "1677-09-21T00:12:43.145224192Z"},
    {"2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16.854775807Z"},
    {"2262-04-12T00:00:00Z", "2262-04-12T00:00:00Z"},
    {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
    {"0000-01-01T00:00:00+01:00", "-0001-12-31T23:00:00Z"},
    {"9999-12-31T23:59:59-01:00", "+10000-01-01T00:59:59Z"},
    {"-0001-12-31T23:00:00Z", "-0001-12-31T23:00:00Z"},
    {"+10000-01-01T00:59:59Z", "+10000-01-01T00:59:59Z"},
    {"-123456789-06-30T00:00:00Z", "-123456789-06-30T00:00:00Z"},
    {"2016-12-31T23:59:60.5Z", "2016-12-31T23:59:60.500Z"},
};

TEST(InstantRange, TextReadsAndWritesBack) {
  for (const Case& c : kCases) {
    auto first = parse_rfc3339_wide(c.read);
    ASSERT_TRUE(first) << c.read << ": " << first.error();
    EXPECT_EQ(format_rfc3339(*first), c.written) << c.read;
    // The written form must be a fixed point: reading it gives the same instant as the original
    // text, even where the two texts differ.
    auto again = parse_rfc3339_wide(c.written);
    ASSERT_TRUE(again) << c.written << ": " << again.error();
    EXPECT_EQ(*again, *first) << c.written;
  }
}

TEST(InstantRange, SignedYearsRefusedPastNineDigits) {
  // `written` holds the expected error text here. Nine digits after a sign are accepted in the
  // table above, ten are out of range, and a five-digit year without a sign is refused.
  const Case cases[] = {
      {"+1234567890-01-01T00:00:00Z", "input is out of range"},
      {"+123-01-01T00:00:00Z", "input contains invalid characters"},
      {"-", "premature end of input"},
      {"12345-01-01T00:00:00Z", "input contains invalid characters"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_rfc3339_wide(c.read);
    // If a text is wrongly accepted, its formatted instant is compared with the error text, so the
    // failure shows what was parsed.
    EXPECT_EQ(parsed ? format_rfc3339(*parsed) : parsed.error(), c.written) << c.read;
  }
}

TEST(InstantRange, CheckpointFormsKeepEveryInstant) {
  for (const Case& c : kCases) {
    // The std::string around the first literal makes the following + signs join strings, since two
    // literals cannot be added.
    auto from_json = persist::WorkflowCheckpoint::from_json(
        std::string(R"({"workflow_name":"w","run_id":"00112233-4455-6677-8899-aabbccddeeff","timestamp":")") + c.read +
        R"(","state":{},"pending_events":[],"metadata":{}})");
    ASSERT_TRUE(from_json) << c.read << ": " << from_json.error().message();
    auto bytes = from_json->to_msgpack();
    ASSERT_TRUE(bytes);
    // The packed form carries the timestamp as text, so it can be searched for directly in the
    // bytes.
    EXPECT_NE(bytes->find(c.written), std::string::npos) << c.read;
    auto back = persist::WorkflowCheckpoint::from_msgpack(*bytes);
    ASSERT_TRUE(back) << c.read << ": " << back.error();
    EXPECT_EQ(back->timestamp, from_json->timestamp) << c.read;
    // Packing again must give identical bytes, which also covers the fields that the timestamp
    // comparison leaves out.
    EXPECT_EQ(back->to_msgpack().value(), *bytes) << c.read;
  }
}

TEST(InstantRange, WorkflowSnapshotFormsKeepEveryInstant) {
  for (const Case& c : kCases) {
    auto read = workflow::WorkflowSnapshot::from_json(
        std::string(R"({"workflow_name":"w","run_id":"00112233-4455-6677-8899-aabbccddeeff","timestamp":")") + c.read +
        R"(","context_state":{},"collected_events":{},"pending_events":[],"metadata":{}})");
    ASSERT_TRUE(read) << c.read << ": " << read.error().display();
    auto text = read->to_json();
    ASSERT_TRUE(text);
    // The quotes make the whole value match. Without them 0001-01-01T00:00:00Z would also be found
    // inside -0001-01-01T00:00:00Z.
    EXPECT_NE(text->find(std::string("\"") + c.written + "\""), std::string::npos) << c.read;
    auto again = workflow::WorkflowSnapshot::from_json(*text);
    ASSERT_TRUE(again) << c.read;
    EXPECT_EQ(again->to_json().value(), *text) << c.read;

    // Packs the snapshot read from the original text, not the one read back, so the JSON and
    // binary round trips are tested independently.
    auto bytes = read->to_msgpack();
    ASSERT_TRUE(bytes);
    auto unpacked = workflow::WorkflowSnapshot::from_msgpack(bytes->data(), bytes->size());
    ASSERT_TRUE(unpacked) << c.read << ": " << unpacked.error().display();
    EXPECT_EQ(unpacked->timestamp, read->timestamp) << c.read;
    EXPECT_EQ(unpacked->to_msgpack().value(), *bytes) << c.read;
  }
}

// Only the JSON form is exercised here. Equal text after a second read stands in for comparing the
// timestamps.
TEST(InstantRange, PipelineSnapshotKeepsEveryInstant) {
  for (const Case& c : kCases) {
    auto read = pipeline::PipelineSnapshot::from_json(
        std::string(R"({"pipeline_name":"p","run_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","timestamp":")") + c.read +
        R"(","current_stage_index":0,"completed_stages":[],"active_snapshots":[],"shared_state":{},"input":null})");
    ASSERT_TRUE(read) << c.read;
    auto text = read->to_json();
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(std::string("\"") + c.written + "\""), std::string::npos) << c.read;
    auto again = pipeline::PipelineSnapshot::from_json(*text);
    ASSERT_TRUE(again) << c.read;
    EXPECT_EQ(again->to_json().value(), *text) << c.read;
  }
}

}  // namespace
}  // namespace travik

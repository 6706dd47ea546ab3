// Every prefix of a checkpoint's and of a workflow snapshot's MessagePack bytes is refused with an
// end-of-input message: no crash, no read past the end, no partial record. The records use every number
// width and the 8- and 16-bit length headers, so each length field and payload is cut at every byte.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "persist/checkpoint.h"
#include "workflow/snapshot.h"

namespace travik {
namespace {

// Values that use every integer, float, string and container width.
Json every_width() {
  Json out = Json::object();
  out["ints"] = Json::array({0, 127, 128, 255, 256, 65535, 65536, 4294967295ull, 4294967296ull, -1, -32, -33, -128,
                             -129, -32768, -32769, -2147483648ll, -2147483649ll});
  out["floats"] = Json::array({0.5, -1e300, 3.0});
  out["texts"] = Json::array({"", "short", std::string(40, 'a'), std::string(300, 'b')});
  Json wide = Json::array();
  for (int k = 0; k < 20; ++k) wide.push_back(k);
  out["wide"] = wide;
  Json big_map = Json::object();
  for (int k = 0; k < 20; ++k) big_map["k" + std::to_string(k)] = Json::object({{"nested", Json::array({k, true})}});
  out["map"] = big_map;
  out["flags"] = Json::array({nullptr, true, false});
  return out;
}

TEST(MsgpackTruncation, EveryPrefixOfACheckpointIsRefused) {
  persist::WorkflowCheckpoint c;
  c.workflow_name = "truncate";
  c.run_id = *Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
  c.timestamp = *parse_rfc3339_wide("2024-05-01T12:00:00.250Z");
  c.state["all"] = Json(every_width());
  c.pending_events.push_back({"Tick", Json(every_width())});
  c.metadata["m"] = Json("x");
  auto bytes = c.to_msgpack();
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(persist::WorkflowCheckpoint::from_msgpack(*bytes));
  for (std::size_t n = 0; n < bytes->size(); ++n) {
    auto read = persist::WorkflowCheckpoint::from_msgpack(std::string_view(*bytes).substr(0, n));
    ASSERT_FALSE(read) << n;
    ASSERT_EQ(read.error(), "unexpected end of input") << n;
  }
}

TEST(MsgpackTruncation, EveryPrefixOfAWorkflowSnapshotIsRefused) {
  workflow::WorkflowSnapshot s;
  s.workflow_name = "truncate";
  s.run_id = *Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
  s.timestamp = *parse_rfc3339_wide("2024-05-01T12:00:00.250Z");
  s.context_state["json"] = workflow::StateValue::of_json(every_width());
  s.context_state["bytes"] = workflow::StateValue::of_bytes(std::vector<std::uint8_t>(300, 7));
  s.collected_events["E"] = {every_width()};
  s.pending_events.push_back(workflow::SerializedEvent{"Ping", Json(every_width()), std::string("step")});
  s.metadata["m"] = Json("x");
  auto bytes = s.to_msgpack();
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(workflow::WorkflowSnapshot::from_msgpack(bytes->data(), bytes->size()));
  const std::vector<std::string> ends = {
      "binary serialization error: IO error while reading marker: failed to fill whole buffer",
      "binary serialization error: IO error while reading data: failed to fill whole buffer",
      "binary serialization error: IO error while reading data: unexpected end of file",
  };
  for (std::size_t n = 0; n < bytes->size(); ++n) {
    auto read = workflow::WorkflowSnapshot::from_msgpack(bytes->data(), n);
    ASSERT_FALSE(read) << n;
    const std::string text = read.error().display();
    ASSERT_TRUE(std::find(ends.begin(), ends.end(), text) != ends.end()) << n << ": " << text;
  }
}

}  // namespace
}  // namespace travik

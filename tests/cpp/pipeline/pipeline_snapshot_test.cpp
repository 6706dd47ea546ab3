// The pipeline snapshot's JSON texts and its strict reader.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>

#include "pipeline/records.h"

using namespace travik;
using travik::pipeline::PipelineSnapshot;
using travik::pipeline::StageResult;

namespace {

const char* kRunId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

PipelineSnapshot sample() {
  PipelineSnapshot s;
  s.pipeline_name = "etl";
  s.run_id = *Uuid::parse(kRunId);
  s.timestamp = *parse_rfc3339("2026-12-16T19:41:18.5Z");
  s.current_stage_index = 2;
  events::TokenUsage usage;
  usage.prompt_tokens = 3;
  usage.total_tokens = 3;
  s.completed_stages.push_back(StageResult{"load", Json{{"b", 1.5}, {"a", 2.0}}, false, 12, usage, 0.5});
  s.completed_stages.push_back(StageResult{"check", Json(), true, 0, {}, {}});
  s.shared_state["k"] = Json::array({1e16, 1.5e-7, 1e-5});
  s.input = Json{{"q", "x\"/é\n"}};
  return s;
}

TEST(PipelineSnapshotJson, CompactText) {
  auto text = sample().to_json();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"pipeline_name":"etl","run_id":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
            R"("timestamp":"2026-12-16T19:41:18.500Z","current_stage_index":2,"completed_stages":[)"
            R"({"name":"load","output":{"a":2.0,"b":1.5},"skipped":false,"duration_ms":12,"usage":{"prompt_tokens":3,)"
            R"("completion_tokens":0,"total_tokens":3,"reasoning_tokens":0,"cached_input_tokens":0,)"
            R"("audio_input_tokens":0,"audio_output_tokens":0},"cost_usd":0.5},)"
            R"({"name":"check","output":null,"skipped":true,"duration_ms":0}],"active_snapshots":[],)"
            R"("shared_state":{"k":[1e+16,1.5e-7,0.00001]},"input":{"q":"x\"/é\n"}})");
}

TEST(PipelineSnapshotJson, PrettyText) {
  PipelineSnapshot s;
  s.pipeline_name = "p";
  s.run_id = *Uuid::parse(kRunId);
  s.timestamp = *parse_rfc3339("2026-01-02T03:04:05Z");
  s.input = Json::array({1});
  pipeline::ActiveWorkflowSnapshot active;
  active.stage_name = "st";
  active.workflow_snapshot.workflow_name = "w";
  active.workflow_snapshot.run_id = s.run_id;
  active.workflow_snapshot.timestamp = s.timestamp;
  s.active_snapshots.push_back(active);
  auto text = s.to_json_pretty();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({
  "pipeline_name": "p",
  "run_id": "67e55044-10b1-426f-9247-bb680e5fe0c8",
  "timestamp": "2026-01-02T03:04:05Z",
  "current_stage_index": 0,
  "completed_stages": [],
  "active_snapshots": [
    {
      "stage_name": "st",
      "branch_name": null,
      "workflow_snapshot": {
        "version": 1,
        "workflow_name": "w",
        "run_id": "67e55044-10b1-426f-9247-bb680e5fe0c8",
        "timestamp": "2026-01-02T03:04:05Z",
        "context_state": {},
        "collected_events": {},
        "pending_events": [],
        "metadata": {}
      }
    }
  ],
  "shared_state": {},
  "input": [
    1
  ]
})");
  auto back = PipelineSnapshot::from_json(*text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, s);
  EXPECT_EQ(*s.to_json(), *back->to_json());
}

TEST(PipelineSnapshotJson, RoundTripAndNormalForm) {
  auto s = sample();
  s.completed_stages[0].cost_usd = std::nan("");
  auto back = PipelineSnapshot::from_json(*s.to_json());
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_FALSE(back->completed_stages[0].cost_usd);  // NaN was written as null
  back->completed_stages[0].cost_usd = s.completed_stages[0].cost_usd;
  EXPECT_EQ(back->completed_stages[1], s.completed_stages[1]);
  EXPECT_EQ(back->input, s.input);

  // Offsets, unknown members, optional nulls and number forms are normalised.
  auto odd = PipelineSnapshot::from_json(
      R"( {"extra":[1,{"x":2}],"pipeline_name":"p","run_id":"67E55044-10B1-426F-9247-BB680E5FE0C8",)"
      R"("timestamp":"2026-12-16T21:41:18+02:00","current_stage_index":1,)"
      R"("completed_stages":[{"name":"a","output":1e2,"skipped":false,"duration_ms":1,"usage":null,"cost_usd":2,"zz":0},)"
      R"(["b",null,true,3]],"active_snapshots":[],"shared_state":{"k":1,"k":2},"input":{"b":1.50,"a":null}} )");
  ASSERT_TRUE(odd) << odd.error().display();
  EXPECT_EQ(
      *odd->to_json(),
      R"({"pipeline_name":"p","run_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","timestamp":"2026-12-16T19:41:18Z",)"
      R"("current_stage_index":1,"completed_stages":[{"name":"a","output":100.0,"skipped":false,"duration_ms":1,)"
      R"("cost_usd":2.0},{"name":"b","output":null,"skipped":true,"duration_ms":3}],"active_snapshots":[],)"
      R"("shared_state":{"k":2},"input":{"a":null,"b":1.5}})");
}

TEST(PipelineSnapshotJson, ReaderErrors) {
  const std::string head =
      R"({"pipeline_name":"p","run_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","timestamp":"2026-12-16T19:41:18Z",)";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "serialization error: EOF while parsing a value at line 1 column 0"},
      {"[]",
       "serialization error: invalid length 0, expected struct PipelineSnapshot with 8 elements at line 1 column 2"},
      {"5", "serialization error: invalid type: integer `5`, expected struct PipelineSnapshot at line 1 column 1"},
      {head + R"("current_stage_index":0,"completed_stages":[],"active_snapshots":[],"shared_state":{}})",
       "serialization error: missing field `input` at line 1 column 190"},
      {head + R"("current_stage_index":-1,"completed_stages":[],"active_snapshots":[],"shared_state":{},"input":null})",
       "serialization error: invalid value: integer `-1`, expected u64 at line 1 column 128"},
      {head +
           R"("current_stage_index":0,"completed_stages":[{"name":"a","name":"b"}],"active_snapshots":[],"shared_state":{},"input":null})",
       "serialization error: duplicate field `name` at line 1 column 166"},
      {head +
           R"("current_stage_index":0,"completed_stages":[],"active_snapshots":[],"shared_state":{},"input":null} x)",
       "serialization error: trailing characters at line 1 column 205"},
  };
  for (const auto& [text, error] : cases) {
    auto read = PipelineSnapshot::from_json(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().display(), error) << text;
  }
  auto ok = PipelineSnapshot::from_json(
      head + R"("current_stage_index":0,"completed_stages":[],"active_snapshots":[],"shared_state":{},"input":null})");
  EXPECT_TRUE(ok);
}

}  // namespace

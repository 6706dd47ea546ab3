#pragma once
// fal's wire formats for MockHttp, built by the functions of the same names in tests/support/fal_wire.py so a
// GoogleTest and a pytest script byte-identical answers. See that file for the arguments.
//
//   server.add_route(fal_wire::queue("/q", {{"states", {"IN_QUEUE", "COMPLETED"}},
//                                            {"output", fal_wire::output("image_output", {{"count", 2}})}}));
//
// The queue is stateful: submit, status, result and cancel under the prefix, every job's input kept.

#include <nlohmann/json.hpp>
#include <string>
#include "base/json/fwd.h"

namespace travik::testing::fal_wire {

// The stateful queue route answering every path under `prefix`.
inline travik::Json queue(const std::string& prefix, travik::Json args = travik::Json::object()) {
  args["prefix"] = prefix;
  return {{"path", prefix}, {"build", "fal_wire.queue"}, {"args", std::move(args)}};
}

// A route answering `path` with what a builder of fal_wire.py returns (prompt_stream, responses_answer).
inline travik::Json route(const std::string& path, const std::string& builder,
                          travik::Json args = travik::Json::object()) {
  return {{"path", path}, {"build", "fal_wire." + builder}, {"args", std::move(args)}};
}

// An output of a builder of fal_wire.py (image_output, transcription_output, ...), for queue's "output".
inline travik::Json output(const std::string& builder, travik::Json args = travik::Json::object()) {
  return {{"fal_build", builder}, {"args", std::move(args)}};
}

}  // namespace travik::testing::fal_wire

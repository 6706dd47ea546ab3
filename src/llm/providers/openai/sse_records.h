#pragma once
// The records of one OpenAI-format stream chunk, the JSON text of one "data: " line. Read strictly: keys not
// listed are ignored, a repeated key or a missing required key fails the chunk, and null is accepted only
// where a member is optional (null gives the default). Only the fields the stream reader uses are named
// for use; the others are read so that their type is checked.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/boxed_json.h"
#include "base/json/record_fwd.h"

namespace travik::llm::providers::sse {

struct OaiStreamFunction {
  std::optional<std::string> name;
  std::optional<std::string> arguments;  // a fragment of the arguments' JSON text
  static const json::RecordSpec& json_spec();
};

struct OaiStreamToolCall {
  std::optional<std::uint32_t> index;  // which call a fragment belongs to
  std::optional<std::string> id;
  std::optional<OaiStreamFunction> function;
  static const json::RecordSpec& json_spec();
};

struct OaiStreamDelta {
  std::optional<std::string> content;
  std::vector<OaiStreamToolCall> tool_calls;  // null is refused
  std::optional<std::string> reasoning_content;
  std::optional<std::string> reasoning;
  std::vector<BoxedJson> citations;  // null is refused
  static const json::RecordSpec& json_spec();
};

struct OaiStreamChoice {
  OaiStreamDelta delta;
  std::optional<std::string> finish_reason;
  static const json::RecordSpec& json_spec();
};

struct OaiStreamChunk {
  std::vector<OaiStreamChoice> choices;
  std::optional<std::string> model;
  // The stream's usage, sent when the request asked for it (or by services that always do); read leniently
  // by the stream reader, so a shape it does not know never fails the chunk.
  std::optional<BoxedJson> usage;
  static const json::RecordSpec& json_spec();
};

}  // namespace travik::llm::providers::sse

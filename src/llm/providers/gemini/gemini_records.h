#pragma once
// The records a Gemini generateContent answer is read into: the whole body of a completion, or the JSON
// text of one streamed event. Read only, never written.
//
// Reading rules: keys are matched exactly, keys not listed are skipped (their values must still be
// well-formed JSON), a key given twice fails with "duplicate field `x`", a missing required key with
// "missing field `x`", a value of the wrong JSON kind with a message naming the record ("struct
// GeminiPart"), and every message ends " at line L column C". An optional member is absent when its key
// is missing or null; `thought` and the two grounding lists are plain values whose key may be missing but
// never null. Counts are JSON integers from 0 to 4294967295 (no fraction, no exponent).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/boxed_json.h"
#include "base/json/error.h"
#include "base/json/record_fwd.h"
#include "base/result.h"

namespace travik::llm::providers::gemini {

struct GeminiFunctionCall {
  std::string name;
  std::optional<BoxedJson> args;  // JSON null reads as absent
  static const json::RecordSpec& json_spec();
};

struct GeminiPart {
  std::optional<std::string> text;
  std::optional<GeminiFunctionCall> function_call;
  bool thought = false;
  std::optional<std::string> thought_signature;
  static const json::RecordSpec& json_spec();
};

struct GeminiContent {
  std::optional<std::vector<GeminiPart>> parts;
  std::optional<std::string> role;
  static const json::RecordSpec& json_spec();
};

struct GroundingWeb {
  std::string uri;
  std::optional<std::string> title;
  static const json::RecordSpec& json_spec();
};

struct GroundingChunk {
  std::optional<GroundingWeb> web;
  static const json::RecordSpec& json_spec();
};

struct GroundingMetadata {
  std::vector<std::string> web_search_queries;
  std::vector<GroundingChunk> grounding_chunks;
  static const json::RecordSpec& json_spec();
};

struct GeminiCandidate {
  std::optional<GeminiContent> content;
  std::optional<std::string> finish_reason;  // the service's word, upper case and all
  std::optional<GroundingMetadata> grounding_metadata;
  static const json::RecordSpec& json_spec();
};

struct GeminiUsageMetadata {
  std::optional<std::uint32_t> prompt_token_count;
  std::optional<std::uint32_t> candidates_token_count;
  std::optional<std::uint32_t> total_token_count;
  static const json::RecordSpec& json_spec();
};

struct GeminiResponse {
  std::optional<std::vector<GeminiCandidate>> candidates;
  std::optional<GeminiUsageMetadata> usage_metadata;
  std::optional<std::string> model_version;
  static const json::RecordSpec& json_spec();
};

// A completion body. Its strings (keys and texts) must be valid UTF-8.
[[nodiscard]] Result<GeminiResponse, json::JsonError> read_response_bytes(std::string_view body);
// One event's data text, well-formed UTF-8 already (decoded from the body): not checked again.
[[nodiscard]] Result<GeminiResponse, json::JsonError> read_response_text(std::string_view text);

}  // namespace travik::llm::providers::gemini

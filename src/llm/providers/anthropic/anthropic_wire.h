#pragma once
// The records of the Anthropic Messages wire that this library reads: the whole reply of a completion and
// the events of a stream (the JSON text of one "data: " line each). Read strictly: keys not listed are
// ignored, a repeated key or a missing required key fails, null is accepted only where a member is
// optional. Only what the provider uses is named for use; the rest is read so that its type is checked.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/boxed_json.h"
#include "base/json/decoder.h"
#include "base/json/record_fwd.h"

namespace travik::llm::providers::anthropic {

struct AnthropicUsage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  static const json::RecordSpec& json_spec();
};

struct TextBlock {
  std::string text;
  static const json::RecordSpec& json_spec();
};
struct ToolUseBlock {
  std::string id;
  std::string name;
  BoxedJson input;
  static const json::RecordSpec& json_spec();
};
struct ThinkingBlock {
  std::string thinking;
  std::optional<std::string> signature;
  static const json::RecordSpec& json_spec();
};
struct RedactedThinkingBlock {
  std::string data;
  static const json::RecordSpec& json_spec();
};
// A block whose "type" this library does not know (the service adds kinds over time): only the type is kept.
struct UnknownBlock {
  std::string type;
};

// One block of a reply's "content", tagged by "type".
class ContentBlock {
 public:
  using Known = std::variant<TextBlock, ToolUseBlock, ThinkingBlock, RedactedThinkingBlock>;
  using Value = std::variant<TextBlock, ToolUseBlock, ThinkingBlock, RedactedThinkingBlock, UnknownBlock>;

  const Value& value() const { return value_; }
  Value& value() { return value_; }

  static json::Status read_json(json::Decoder& d, ContentBlock& out);
  void write_json(json::Encoder& e) const;

 private:
  Value value_;
};

struct AnthropicResponse {
  std::vector<ContentBlock> content;
  std::string model;
  std::optional<std::string> stop_reason;
  std::optional<AnthropicUsage> usage;
  static const json::RecordSpec& json_spec();
};

// --- stream events ---------------------------------------------------------------------------------------

struct MessageStartPayload {
  std::optional<std::string> model;
  std::optional<AnthropicUsage> usage;
  static const json::RecordSpec& json_spec();
};
struct MessageDeltaPayload {
  std::optional<std::string> stop_reason;
  static const json::RecordSpec& json_spec();
};
struct MessageDeltaUsage {
  std::uint32_t output_tokens = 0;
  static const json::RecordSpec& json_spec();
};
struct StreamErrorPayload {
  std::string message;
  static const json::RecordSpec& json_spec();
};

struct StartText {
  std::string text;
  static const json::RecordSpec& json_spec();
};
struct StartToolUse {
  std::string id;
  std::string name;
  static const json::RecordSpec& json_spec();
};
struct StartThinking {
  std::string thinking;  // absent reads as empty
  static const json::RecordSpec& json_spec();
};
struct StartRedactedThinking {
  std::string data;  // absent reads as empty
  static const json::RecordSpec& json_spec();
};

class ContentBlockStartPayload {
 public:
  using Value = std::variant<StartText, StartToolUse, StartThinking, StartRedactedThinking>;
  const Value& value() const { return value_; }
  static json::Status read_json(json::Decoder& d, ContentBlockStartPayload& out);
  void write_json(json::Encoder& e) const;

 private:
  Value value_;
};

struct TextDelta {
  std::string text;
  static const json::RecordSpec& json_spec();
};
struct InputJsonDelta {
  std::string partial_json;
  static const json::RecordSpec& json_spec();
};
struct ThinkingDelta {
  std::string thinking;
  static const json::RecordSpec& json_spec();
};
struct SignatureDelta {
  std::string signature;
  static const json::RecordSpec& json_spec();
};

class ContentBlockDeltaPayload {
 public:
  using Value = std::variant<TextDelta, InputJsonDelta, ThinkingDelta, SignatureDelta>;
  const Value& value() const { return value_; }
  static json::Status read_json(json::Decoder& d, ContentBlockDeltaPayload& out);
  void write_json(json::Encoder& e) const;

 private:
  Value value_;
};

struct MessageStart {
  MessageStartPayload message;
  static const json::RecordSpec& json_spec();
};
struct ContentBlockStart {
  std::uint64_t index = 0;
  ContentBlockStartPayload content_block;
  static const json::RecordSpec& json_spec();
};
struct ContentBlockDelta {
  std::uint64_t index = 0;
  ContentBlockDeltaPayload delta;
  static const json::RecordSpec& json_spec();
};
struct ContentBlockStop {
  std::uint64_t index = 0;
  static const json::RecordSpec& json_spec();
};
struct MessageDelta {
  MessageDeltaPayload delta;
  std::optional<MessageDeltaUsage> usage;
  static const json::RecordSpec& json_spec();
};
struct MessageStop {};
struct Ping {};
struct StreamError {
  StreamErrorPayload error;
  static const json::RecordSpec& json_spec();
};

// One server-sent event, tagged by "type".
class StreamEvent {
 public:
  using Value = std::variant<MessageStart, ContentBlockStart, ContentBlockDelta, ContentBlockStop, MessageDelta,
                             MessageStop, Ping, StreamError>;
  const Value& value() const { return value_; }
  Value& value() { return value_; }
  static json::Status read_json(json::Decoder& d, StreamEvent& out);
  void write_json(json::Encoder& e) const;

 private:
  Value value_;
};

}  // namespace travik::llm::providers::anthropic

#pragma once
// Tool use, the same for every provider: a request offers ToolDefinitions; a response asks for ToolCalls; a
// "tool" message answers each call, and a structured answer travels in its tool_result as a ToolOutput: the
// data callers see plus an optional LlmPayload that replaces what the model is shown on the next turn.
//
// JSON: ToolDefinition {"name", "description", "parameters"}; ToolCall {"id", "name", "arguments"};
// ToolOutput {"data"} plus "llm_override" when set; LlmPayload tagged by "kind" ("text", "json", "parts",
// "provider_raw"). Each also reads from its array form.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/boxed_json.h"
#include "base/json/record.h"
#include "llm/content_part.h"
#include "llm/provider_id.h"

namespace travik::llm {

struct ToolDefinition {
  std::string name;
  std::string description;
  BoxedJson parameters;  // JSON Schema of the arguments object; carried unchanged, not validated

  static const json::RecordSpec& json_spec();
  friend bool operator==(const ToolDefinition&, const ToolDefinition&) = default;
};

struct ToolCall {
  std::string id;  // the provider's call id; the answering "tool" message carries it as tool_call_id
  std::string name;
  BoxedJson arguments;

  static const json::RecordSpec& json_spec();
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// What the model is shown as a tool result, in place of the result's data.
class LlmPayload {
 public:
  struct Text {
    std::string text;
    static const json::RecordSpec& json_spec();
    friend bool operator==(const Text&, const Text&) = default;
  };
  // Structured JSON; dialects without structured tool results send its text form (json_text_form).
  struct Json {
    BoxedJson value;
    static const json::RecordSpec& json_spec();
    friend bool operator==(const Json&, const Json&) = default;
  };
  struct Parts {
    std::vector<ContentPart> parts;
    static const json::RecordSpec& json_spec();
    friend bool operator==(const Parts&, const Parts&) = default;
  };
  // Sent verbatim to the named provider; every other provider ignores the override.
  struct ProviderRaw {
    ProviderId provider = ProviderId::OpenAi;
    BoxedJson value;
    static const json::RecordSpec& json_spec();
    friend bool operator==(const ProviderRaw&, const ProviderRaw&) = default;
  };

  enum class Kind { Text, Json, Parts, ProviderRaw };
  using Value = std::variant<Text, Json, Parts, ProviderRaw>;

  LlmPayload() : value_(Text{}) {}
  LlmPayload(Value value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)

  static LlmPayload text(std::string text) { return LlmPayload(Text{std::move(text)}); }
  static LlmPayload json(BoxedJson value) { return LlmPayload(Json{std::move(value)}); }
  static LlmPayload parts(std::vector<ContentPart> parts) { return LlmPayload(Parts{std::move(parts)}); }
  static LlmPayload provider_raw(ProviderId provider, BoxedJson value) {
    return LlmPayload(ProviderRaw{provider, std::move(value)});
  }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  std::string_view tag() const;  // "text", "json", "parts", "provider_raw"
  // LlmPayload.text("hi"), LlmPayload.json(...), LlmPayload.parts(<2 parts>),
  // LlmPayload.provider_raw(provider='anthropic', ...)
  std::string debug_text() const;
  const Value& value() const { return value_; }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value_);
  }

  static json::Status read_json(json::Decoder& d, LlmPayload& out);
  void write_json(json::Encoder& e) const;

  friend bool operator==(const LlmPayload&, const LlmPayload&) = default;

 private:
  Value value_;
};

inline constexpr std::string_view kLlmPayloadTags[] = {"text", "json", "parts", "provider_raw"};

// The two-channel result of one tool call. A bare value returned by a tool stands for {data: value}.
struct ToolOutput {
  BoxedJson data;                          // any JSON value, null included
  std::optional<LlmPayload> llm_override;  // absent: each provider converts `data` its own way

  static const json::RecordSpec& json_spec();
  friend bool operator==(const ToolOutput&, const ToolOutput&) = default;
};

// Splits parts into the text of every text part (joined with "\n", empty when there is none) and copies of
// the other parts, for dialects that can send a tool result only as text plus extra content.
std::pair<std::string, std::vector<ContentPart>> split_text_parts(const std::vector<ContentPart>& parts);

// The text form of a JSON value: a string's text without quotes, any other value as compact JSON.
std::string json_text_form(const Json& value);

}  // namespace travik::llm

/*
 * Maps the tool records to and from JSON and turns tool results into text. The plain records each
 * supply a field table, while LlmPayload goes through a tagged variant whose alternatives have
 * tables of their own. Its tag names, Kind values and variant alternatives are matched by
 * position, so all three must keep the same order. The last two functions serve dialects that take
 * a tool result only as text.
 */
#include "llm/tool.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/debug_text.h"

#include "base/json/tagged_variant.h"

namespace travik::llm {
namespace {

// Shared by read_json and write_json, so both directions agree on the "kind" key and the tag
// names.
constexpr json::VariantTags<LlmPayload::Value> kLlmPayloadVariant{"kind", kLlmPayloadTags,
                                                                  "internally tagged enum LlmPayload"};

}  // namespace

const json::RecordSpec& ToolDefinition::json_spec() {
  static const json::RecordSpec spec("struct ToolDefinition",
                                     {
                                         json::field<&ToolDefinition::name>("name"),
                                         json::field<&ToolDefinition::description>("description"),
                                         json::field<&ToolDefinition::parameters>("parameters"),
                                     });
  return spec;
}

const json::RecordSpec& ToolCall::json_spec() {
  static const json::RecordSpec spec("struct ToolCall", {
                                                            json::field<&ToolCall::id>("id"),
                                                            json::field<&ToolCall::name>("name"),
                                                            json::field<&ToolCall::arguments>("arguments"),
                                                        });
  return spec;
}

// data has no flags, so a null result is still written as null, while an unset llm_override is
// left out.
const json::RecordSpec& ToolOutput::json_spec() {
  static const json::RecordSpec spec(
      "struct ToolOutput", {
                               json::field<&ToolOutput::data>("data"),
                               json::field<&ToolOutput::llm_override>("llm_override", json::kDefault | json::kSkipNone),
                           });
  return spec;
}

// The tables of the alternatives list only their own fields; "kind" comes from kLlmPayloadVariant.
const json::RecordSpec& LlmPayload::Text::json_spec() {
  static const json::RecordSpec spec("struct variant LlmPayload::Text", {json::field<&Text::text>("text")});
  return spec;
}

const json::RecordSpec& LlmPayload::Json::json_spec() {
  static const json::RecordSpec spec("struct variant LlmPayload::Json", {json::field<&Json::value>("value")});
  return spec;
}

const json::RecordSpec& LlmPayload::Parts::json_spec() {
  static const json::RecordSpec spec("struct variant LlmPayload::Parts", {json::field<&Parts::parts>("parts")});
  return spec;
}

const json::RecordSpec& LlmPayload::ProviderRaw::json_spec() {
  static const json::RecordSpec spec("struct variant LlmPayload::ProviderRaw",
                                     {
                                         json::field<&ProviderRaw::provider>("provider"),
                                         json::field<&ProviderRaw::value>("value"),
                                     });
  return spec;
}

std::string_view LlmPayload::tag() const { return kLlmPayloadTags[value_.index()]; }

// The get_if results are dereferenced without a null check because kind() is the variant's index,
// so each case asks for the alternative that is held. JSON values are shown as "..." and parts as
// a count, which keeps the text short.
std::string LlmPayload::debug_text() const {
  switch (kind()) {
    case Kind::Text: return "LlmPayload.text(" + debug_quoted(get_if<Text>()->text) + ")";
    case Kind::Json: return "LlmPayload.json(...)";
    case Kind::Parts: return fmt::format("LlmPayload.parts(<{} parts>)", get_if<Parts>()->parts.size());
    case Kind::ProviderRaw:
      return fmt::format("LlmPayload.provider_raw(provider='{}', ...)",
                         provider_id_name(get_if<ProviderRaw>()->provider));
  }
  return {};
}

json::Status LlmPayload::read_json(json::Decoder& d, LlmPayload& out) {
  return json::read_tagged_variant(d, kLlmPayloadVariant, out.value_);
}

void LlmPayload::write_json(json::Encoder& e) const { json::write_tagged_variant(e, kLlmPayloadVariant, value_); }

std::pair<std::string, std::vector<ContentPart>> split_text_parts(const std::vector<ContentPart>& parts) {
  std::pair<std::string, std::vector<ContentPart>> out;
  // A flag is used and not a test for empty text, so an empty first part still gets its separator:
  // "" and "a" give "\na". Parts "a", image, "b" give "a\nb" plus the image, which loses its place
  // between them.
  bool first = true;
  for (const ContentPart& part : parts) {
    if (const auto* text = part.get_if<TextPart>()) {
      if (!first) out.first.push_back('\n');
      out.first.append(text->text);
      first = false;
    } else {
      out.second.push_back(part);
    }
  }
  return out;
}

std::string json_text_form(const Json& value) {
  // Writing a string as JSON would add quotes and escapes, so the string hi stays hi, while the
  // number 3 becomes 3 and null becomes null.
  if (value.is_string()) return value.get_ref<const std::string&>();
  return json::write_json_text(value);
}

}  // namespace travik::llm

/*
 * Reads, writes and queries a response format held as a variant. One tag table drives both JSON
 * directions and the kind name, so these cannot disagree. The accessors may be called on any kind
 * and give a neutral value when the format is not a JSON schema.
 */
#include "llm/response_format.h"

#include <nlohmann/json.hpp>

#include "base/json/record.h"
#include "base/json/tagged_variant.h"

namespace travik::llm {
namespace {

// The order must follow the alternatives of ResponseFormat::Value, because kind_name uses the
// variant's index here: index 2 gives "json_schema".
constexpr std::string_view kKindNames[] = {"text", "json_object", "json_schema"};

constexpr json::VariantTags<ResponseFormat::Value> kTags{"type", kKindNames, "internally tagged enum ResponseFormat"};

}  // namespace

const json::RecordSpec& ResponseFormat::JsonSchema::json_spec() {
  static const json::RecordSpec spec("struct variant ResponseFormat::JsonSchema",
                                     {
                                         json::field<&JsonSchema::name>("name"),
                                         json::field<&JsonSchema::schema>("schema"),
                                         json::field<&JsonSchema::strict>("strict"),
                                     });
  return spec;
}

ResponseFormat ResponseFormat::json_schema(std::string name, Json schema, bool strict) {
  return ResponseFormat(JsonSchema{std::move(name), BoxedJson(std::move(schema)), strict});
}

std::string_view ResponseFormat::kind_name() const { return kKindNames[value_.index()]; }

const std::string& ResponseFormat::schema_name() const {
  // Static because the function returns a reference; a local string would be gone before the
  // caller could read it.
  static const std::string kNone;
  const auto* format = std::get_if<JsonSchema>(&value_);
  return format ? format->name : kNone;
}

const Json& ResponseFormat::schema() const {
  static const BoxedJson kNone;
  const auto* format = std::get_if<JsonSchema>(&value_);
  return format ? format->schema.get() : kNone.get();
}

bool ResponseFormat::strict() const {
  const auto* format = std::get_if<JsonSchema>(&value_);
  // The pointer is null for the other kinds, which therefore report false.
  return format && format->strict;
}

Json ResponseFormat::to_json() const {
  Json out;
  // Writing a record cannot fail.
  (void)json::to_json_value(*this, out);
  return out;
}

json::Status ResponseFormat::read_json(json::Decoder& d, ResponseFormat& out) {
  return json::read_tagged_variant(d, kTags, out.value_);
}

void ResponseFormat::write_json(json::Encoder& e) const { json::write_tagged_variant(e, kTags, value_); }

}  // namespace travik::llm

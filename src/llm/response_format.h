#pragma once
// ResponseFormat: the typed way to ask for free text, any JSON object, or JSON validated against a
// schema. Requests carry its JSON form as their `response_format` value.
//
// JSON: an object tagged by "type" ("text", "json_object", "json_schema"); a schema format adds
// "name", "schema" and "strict" beside the tag (flat, not nested).

#include <string>
#include <string_view>
#include <variant>

#include "base/json/boxed_json.h"
#include "base/json/decoder.h"
#include "base/json/record_fwd.h"

namespace travik::llm {

class ResponseFormat {
 public:
  enum class Kind { text, json_object, json_schema };

  struct Text {
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct JsonObject {
    friend bool operator==(const JsonObject&, const JsonObject&) = default;
  };
  // Its fields are read and written beside the "type" tag.
  struct JsonSchema {
    std::string name;
    BoxedJson schema;
    bool strict = false;
    static const json::RecordSpec& json_spec();
    friend bool operator==(const JsonSchema&, const JsonSchema&) = default;
  };
  // Variant order is Kind order.
  using Value = std::variant<Text, JsonObject, JsonSchema>;

  static ResponseFormat text() { return ResponseFormat(Text{}); }
  static ResponseFormat json_object() { return ResponseFormat(JsonObject{}); }
  // The schema is carried as given; it is not checked to be a JSON Schema.
  static ResponseFormat json_schema(std::string name, Json schema, bool strict);

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  std::string_view kind_name() const;
  const std::string& schema_name() const;  // json_schema only (empty otherwise)
  const Json& schema() const;              // json_schema only (null otherwise)
  bool strict() const;                     // false but for a strict json_schema

  // The JSON form as a value (keys sorted): {"type": "text"}, or {"name", "schema", "strict", "type"}.
  Json to_json() const;

  friend bool operator==(const ResponseFormat&, const ResponseFormat&) = default;

  static json::Status read_json(json::Decoder& d, ResponseFormat& out);
  void write_json(json::Encoder& e) const;

  ResponseFormat() = default;

 private:
  explicit ResponseFormat(Value value) : value_(std::move(value)) {}

  Value value_;
};

}  // namespace travik::llm

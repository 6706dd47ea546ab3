#pragma once
// ResponseFormat: the typed way to ask for free text, any JSON object, or JSON validated against a
// schema. Requests carry its JSON form as their `response_format` value.
//
// JSON: an object tagged by "type" ("text", "json_object", "json_schema"); a schema format adds
// "name", "schema" and "strict" beside the tag (flat, not nested).

#include <string>
#include <string_view>

#include "base/json/boxed_json.h"
#include "base/json/decoder.h"
#include "base/json/record_fwd.h"

namespace travik::llm {

class ResponseFormat {
 public:
  enum class Kind { text, json_object, json_schema };

  static ResponseFormat text() { return ResponseFormat(Kind::text); }
  static ResponseFormat json_object() { return ResponseFormat(Kind::json_object); }
  // The schema is carried as given; it is not checked to be a JSON Schema.
  static ResponseFormat json_schema(std::string name, Json schema, bool strict);

  Kind kind() const { return kind_; }
  std::string_view kind_name() const;
  const std::string& schema_name() const { return name_; }  // json_schema only
  const Json& schema() const { return schema_.get(); }      // json_schema only
  bool strict() const { return kind_ == Kind::json_schema && strict_; }

  // The JSON form as a value (keys sorted): {"type": "text"}, or {"name", "schema", "strict", "type"}.
  Json to_json() const;

  friend bool operator==(const ResponseFormat&, const ResponseFormat&) = default;

  static json::Status read_json(json::Decoder& d, ResponseFormat& out);
  void write_json(json::Encoder& e) const;

  ResponseFormat() = default;

 private:
  explicit ResponseFormat(Kind kind) : kind_(kind) {}

  Kind kind_ = Kind::text;
  std::string name_;
  BoxedJson schema_;
  bool strict_ = false;
};

}  // namespace travik::llm

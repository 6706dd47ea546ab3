#include "llm/response_format.h"

#include <nlohmann/json.hpp>

#include "base/json/record.h"

namespace travik::llm {
namespace {

constexpr std::string_view kKindNames[] = {"text", "json_object", "json_schema"};

// The fields of the schema variant, read and written beside the "type" tag.
struct SchemaFields {
  std::string name;
  BoxedJson schema;
  bool strict = false;
  static const json::RecordSpec& json_spec() {
    static const json::RecordSpec spec("struct variant ResponseFormat::JsonSchema",
                                       {
                                           json::field<&SchemaFields::name>("name"),
                                           json::field<&SchemaFields::schema>("schema"),
                                           json::field<&SchemaFields::strict>("strict"),
                                       });
    return spec;
  }
};

const json::RecordSpec& no_fields() {
  static const json::RecordSpec spec("unit variant", {});
  return spec;
}

}  // namespace

ResponseFormat ResponseFormat::json_schema(std::string name, Json schema, bool strict) {
  ResponseFormat format(Kind::json_schema);
  format.name_ = std::move(name);
  format.schema_ = BoxedJson(std::move(schema));
  format.strict_ = strict;
  return format;
}

std::string_view ResponseFormat::kind_name() const { return kKindNames[static_cast<std::size_t>(kind_)]; }

Json ResponseFormat::to_json() const {
  Json out;
  // Writing a record cannot fail.
  (void)json::to_json_value(*this, out);
  return out;
}

json::Status ResponseFormat::read_json(json::Decoder& d, ResponseFormat& out) {
  return json::read_internally_tagged(d, "type", kKindNames, "internally tagged enum ResponseFormat",
                                      [&](std::size_t index, json::Decoder& body) -> json::Status {
                                        out = ResponseFormat(static_cast<Kind>(index));
                                        if (out.kind_ != Kind::json_schema) return body.skip();
                                        SchemaFields fields;
                                        if (auto st = json::read_record(body, SchemaFields::json_spec(), &fields); !st) {
                                          return st;
                                        }
                                        out.name_ = std::move(fields.name);
                                        out.schema_ = std::move(fields.schema);
                                        out.strict_ = fields.strict;
                                        return {};
                                      });
}

void ResponseFormat::write_json(json::Encoder& e) const {
  if (kind_ != Kind::json_schema) {
    json::write_internally_tagged(e, "type", kind_name(), no_fields(), nullptr);
    return;
  }
  SchemaFields fields{name_, schema_, strict_};
  json::write_internally_tagged(e, "type", kind_name(), SchemaFields::json_spec(), &fields);
}

}  // namespace travik::llm

/*
 * Brings a response_format value into one wire shape, then reads the type and schema back from
 * that shape. The readers return a view and a pointer into the Json they are given, so it must
 * outlive both.
 */
#include "llm/providers/openai/response_format_wire.h"

#include <nlohmann/json.hpp>

#include <string>

namespace travik::llm::providers {
namespace {

// The "type" of an object, or empty when it has no string "type".
std::string_view type_of(const Json& value) {
  if (!value.is_object()) return {};
  auto type = value.find("type");
  if (type == value.end() || !type->is_string()) return {};
  // get_ref refers to the string inside value; a copy would be destroyed on return and leave the
  // view dangling.
  return type->get_ref<const std::string&>();
}

}  // namespace

Json response_format_member(const Json& value) {
  const std::string_view type = type_of(value);
  if (type == "text" || type == "json_object") return value;
  if (type == "json_schema") {
    if (value.contains("json_schema") || !value.contains("schema")) return value;
    Json inner = Json::object();
    for (const auto& [name, member] : value.items())
      if (name != "type") inner[name] = member;
    return {{"json_schema", std::move(inner)}, {"type", "json_schema"}};
  }
  // A bare schema such as {"type": "object"} lands here, its own "type" being none of the three
  // names.
  return {{"json_schema", {{"name", "structured_output"}, {"schema", value}, {"strict", true}}},
          {"type", "json_schema"}};
}

std::string_view response_format_type(const Json& member) { return type_of(member); }

const Json* response_format_schema(const Json& member) {
  if (!member.is_object()) return nullptr;
  auto inner = member.find("json_schema");
  if (inner == member.end() || !inner->is_object()) return nullptr;
  auto schema = inner->find("schema");
  return schema == inner->end() ? nullptr : &*schema;
}

}  // namespace travik::llm::providers

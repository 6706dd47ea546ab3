// The typed state object's record, written and read.
#include "workflow/state_record.h"

#include <nlohmann/json.hpp>

namespace travik::workflow {

// Turns a state object's record into JSON and back, and builds the keys its fields are stored
// under. Reading checks class_module, class_name and fields in that order and stops at the first
// failure.
Json StateObjectRecord::to_json() const {
  Json record = Json::object();
  record["class_module"] = class_module;
  record["class_name"] = class_name;
  record["fields"] = Json(fields);
  record["transient"] = Json(transient);
  return record;
}

Result<StateObjectRecord, std::string> StateObjectRecord::from_json(const Json& record) {
  // Null for an absent entry and for one that is not a string, so a class_name of 5 is reported as
  // missing; otherwise points into record without copying.
  auto text = [&](const char* name) -> const std::string* {
    auto found = record.find(name);
    return found != record.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
  };
  if (!record.is_object() || text("class_module") == nullptr) return fail(std::string("missing class_module"));
  if (text("class_name") == nullptr) return fail(std::string("missing class_name"));
  auto fields = record.find("fields");
  if (fields == record.end() || !fields->is_array()) return fail(std::string("missing fields"));
  StateObjectRecord out{*text("class_module"), *text("class_name"), {}, {}, std::nullopt};
  for (const Json& field : *fields) {
    if (!field.is_string()) {
      // Not a failure of the whole read: ["a", 7, "b"] yields the fields {"a"} plus this error,
      // and "b" is not reached.
      out.field_error = "bad field name";
      break;
    }
    out.fields.push_back(field.get<std::string>());
  }
  return out;
}

std::string state_field_key(std::string_view key, std::string_view field) {
  std::string out;
  out.reserve(key.size() + 1 + field.size());
  out.append(key).append(".").append(field);
  return out;
}

}  // namespace travik::workflow

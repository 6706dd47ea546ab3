#pragma once
// The record a typed state object keeps in the context beside its fields: its class and the names of its
// fields, transient ones among them. Fields live under "{key}.{field}", the record under state_record_key.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/fwd.h"
#include "base/result.h"

namespace travik::workflow {

struct StateObjectRecord {
  std::string class_module;
  std::string class_name;
  std::vector<std::string> fields;
  std::vector<std::string> transient;
  // Read back: the fields before the first entry that is no name; that entry's error, met after them.
  std::optional<std::string> field_error;

  [[nodiscard]] Json to_json() const;
  // The error names the first missing part: "missing class_module", "missing class_name", "missing fields".
  [[nodiscard]] static Result<StateObjectRecord, std::string> from_json(const Json& record);
};

// Where a field of the object stored under `key` lives: "{key}.{field}".
[[nodiscard]] std::string state_field_key(std::string_view key, std::string_view field);

}  // namespace travik::workflow

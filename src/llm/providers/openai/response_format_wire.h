#pragma once
// A request's response_format in the shape the services accept. Callers pass it in three forms: the wire's own
// ({"type": "json_schema", "json_schema": {...}}, {"type": "json_object"}, {"type": "text"}), the flat form of
// ResponseFormat's JSON ({"type": "json_schema", "name", "schema", "strict"}), or a bare JSON Schema. Every
// dialect reads them through here, so the three forms mean the same thing to every provider.

#include <string_view>

#include "base/json/fwd.h"

namespace travik::llm::providers {

// The Chat Completions "response_format" member: {"type": "text"} and {"type": "json_object"} as they are; a
// flat schema format nested under "json_schema" (every member but "type" moves there); any other object whose
// "type" is "json_schema" unchanged; anything else wrapped as the strict schema "structured_output".
[[nodiscard]] Json response_format_member(const Json& value);

// The "type" text of the member above: "text", "json_object" or "json_schema".
[[nodiscard]] std::string_view response_format_type(const Json& member);

// The schema a member carries: its "json_schema" object's "schema", or null when it has none.
[[nodiscard]] const Json* response_format_schema(const Json& member);

}  // namespace travik::llm::providers

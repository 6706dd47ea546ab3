#pragma once
// JSON Schema pieces for tools that take content: a string property marked with the extension key
// "x-travik-content-ref" {"kind": <content kind>}, and an object schema that requires one such property.
// The JSON value's objects are key-sorted, so the texts list "description", "type", "x-travik-content-ref"
// and "properties", "required", "type" in that order.

#include <string_view>

#include "base/json/fwd.h"
#include "llm/media_source.h"

namespace travik::content {

// {"description": description, "type": "string", "x-travik-content-ref": {"kind": <wire name>}}
Json content_ref_property(llm::ContentKind kind, std::string_view description);

// {"properties": extra_properties + {name: content_ref_property(kind, description)}, "required": [name],
//  "type": "object"}. An entry of extra_properties under `name` is replaced; a non-object counts as empty.
Json content_ref_required_object(std::string_view name, llm::ContentKind kind, std::string_view description,
                                 const Json& extra_properties);
Json content_ref_required_object(std::string_view name, llm::ContentKind kind, std::string_view description);

// The shorthands: content_ref_required_object with a fixed kind and no extra properties.
Json image_input(std::string_view name, std::string_view description);    // image
Json audio_input(std::string_view name, std::string_view description);    // audio
Json video_input(std::string_view name, std::string_view description);    // video
Json file_input(std::string_view name, std::string_view description);     // document
Json three_d_input(std::string_view name, std::string_view description);  // three_d_model
Json cad_input(std::string_view name, std::string_view description);      // cad

}  // namespace travik::content

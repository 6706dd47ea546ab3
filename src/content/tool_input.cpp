/*
 * Builds the schema objects from the inside out. The kind-specific shorthands call the
 * three-argument content_ref_required_object, which passes an empty object to the four-argument
 * overload, and that one adds what content_ref_property returns to the caller's properties. No
 * state is kept between calls, and each result is a new value.
 */
#include "content/tool_input.h"

#include <nlohmann/json.hpp>

#include <string>

namespace travik::content {

Json content_ref_property(llm::ContentKind kind, std::string_view description) {
  return Json{{"description", std::string(description)},
              {"type", "string"},
              {"x-travik-content-ref", Json{{"kind", std::string(content_kind_name(kind))}}}};
}

Json content_ref_required_object(std::string_view name, llm::ContentKind kind, std::string_view description,
                                 const Json& extra_properties) {
  // Works on a copy, so the caller's value stays unchanged. A null value is not an object either
  // and starts an empty property set.
  Json properties = extra_properties.is_object() ? extra_properties : Json::object();
  // Set after the copy so that this entry wins over an extra property of the same name.
  properties[std::string(name)] = content_ref_property(kind, description);
  // Only `name` is required; extra properties stay optional. With name "img" and an extra "size",
  // "properties" holds both but "required" is ["img"].
  return Json{
      {"properties", std::move(properties)}, {"required", Json::array({std::string(name)})}, {"type", "object"}};
}

Json content_ref_required_object(std::string_view name, llm::ContentKind kind, std::string_view description) {
  return content_ref_required_object(name, kind, description, Json::object());
}

Json image_input(std::string_view name, std::string_view description) {
  return content_ref_required_object(name, llm::ContentKind::Image, description);
}
Json audio_input(std::string_view name, std::string_view description) {
  return content_ref_required_object(name, llm::ContentKind::Audio, description);
}
Json video_input(std::string_view name, std::string_view description) {
  return content_ref_required_object(name, llm::ContentKind::Video, description);
}
Json file_input(std::string_view name, std::string_view description) {
  return content_ref_required_object(name, llm::ContentKind::Document, description);
}
Json three_d_input(std::string_view name, std::string_view description) {
  return content_ref_required_object(name, llm::ContentKind::ThreeDModel, description);
}
Json cad_input(std::string_view name, std::string_view description) {
  return content_ref_required_object(name, llm::ContentKind::Cad, description);
}

}  // namespace travik::content

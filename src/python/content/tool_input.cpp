// The content-reference tool-input functions: JSON Schema fragments (as dicts) for tool parameters that
// take a ContentHandle's id, marked with "x-travik-content-ref".

#include <nanobind/nanobind.h>

#include <nlohmann/json.hpp>

#include "content/tool_input.h"
#include "python/bridge/args.h"
#include "python/bridge/instance.h"
#include "python/content/content_objects.h"
#include "python/convert/json_value.h"

namespace travik::python::content {
namespace {

namespace nb = nanobind;
namespace core_content = travik::content;
using llm::ContentKind;

struct Shorthand {
  const char* name;
  ContentKind kind;
  const char* signature;
  const char* doc;
};

constexpr Shorthand kShorthands[] = {
    {"image_input", ContentKind::Image, "def image_input(name, description)",
     "An object schema with one required image reference ``name``."},
    {"audio_input", ContentKind::Audio, "def audio_input(name, description)",
     "An object schema with one required audio reference ``name``."},
    {"video_input", ContentKind::Video, "def video_input(name, description)",
     "An object schema with one required video reference ``name``."},
    {"file_input", ContentKind::Document, "def file_input(name, description)",
     "An object schema with one required document reference ``name``."},
    {"three_d_input", ContentKind::ThreeDModel, "def three_d_input(name, description)",
     "An object schema with one required 3-D model reference ``name``."},
    {"cad_input", ContentKind::Cad, "def cad_input(name, description)",
     "An object schema with one required CAD reference ``name``."},
};

}  // namespace

void register_tool_inputs(nb::module_& m) {
  m.def(
      "content_ref_property",
      [](nb::handle kind, nb::handle description) {
        const ContentKind k = kind_arg(kind, "kind");
        const std::string text = bridge::arg_str(description, "description");
        return convert::json_to_plain_py(core_content::content_ref_property(k, text));
      },
      nb::arg("kind").none(), nb::arg("description").none(), nb::sig("def content_ref_property(kind, description)"),
      "A string property that holds a ContentHandle id of the given kind.");
  m.def(
      "content_ref_required_object",
      [](nb::handle name, nb::handle kind, nb::handle description, nb::handle extra_properties) {
        const std::string property = bridge::arg_str(name, "name");
        const ContentKind k = kind_arg(kind, "kind");
        const std::string text = bridge::arg_str(description, "description");
        Json extra = Json::object();
        if (!extra_properties.is_none()) {
          if (!PyDict_Check(extra_properties.ptr()))
            bridge::raise_not_instance_of(extra_properties, reinterpret_cast<PyObject*>(&PyDict_Type),
                                          "extra_properties");
          extra = convert::py_dict_to_plain_json(extra_properties);
        }
        return convert::json_to_plain_py(core_content::content_ref_required_object(property, k, text, extra));
      },
      nb::arg("name").none(), nb::arg("kind").none(), nb::arg("description").none(), nb::kw_only(),
      nb::arg("extra_properties").none() = nb::none(),
      nb::sig("def content_ref_required_object(name, kind, description, *, extra_properties=None)"),
      "An object schema whose one required property ``name`` is a content reference of ``kind``.");
  for (const Shorthand& shorthand : kShorthands) {
    const ContentKind k = shorthand.kind;
    m.def(
        shorthand.name,
        [k](nb::handle name, nb::handle description) {
          const std::string property = bridge::arg_str(name, "name");
          const std::string text = bridge::arg_str(description, "description");
          return convert::json_to_plain_py(core_content::content_ref_required_object(property, k, text));
        },
        nb::arg("name").none(), nb::arg("description").none(), nb::sig(shorthand.signature), shorthand.doc);
  }
}

}  // namespace travik::python::content

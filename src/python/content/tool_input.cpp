// The content-reference tool-input functions: JSON Schema fragments (as dicts) for tool parameters that
// take a ContentHandle's id, marked with "x-travik-content-ref".

#include <nanobind/nanobind.h>

#include <nlohmann/json.hpp>

#include "content/tool_input.h"
#include "python/bridge/args.h"
#include "python/bridge/instance.h"
#include "python/bridge/typed_call.h"
#include "python/content/content_objects.h"
#include "python/convert/json_value.h"

namespace travik::python::content {
namespace {

namespace nb = nanobind;
namespace core_content = travik::content;
using bridge::Via;
using llm::ContentKind;

// One row describes one Python function; the loop in register_tool_inputs gives all rows the same
// two-argument body, so they differ only in the data held here.
struct Shorthand {
  const char* name;
  ContentKind kind;
  // Shown to Python in place of a generated signature. It repeats the function's name as text, and
  // nothing ties the two together, so change both at once.
  const char* signature;
  const char* doc;
};

// Adding a row is enough to register another function. The Python names don't always mirror the
// kind: file_input stands for Document.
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

// A dict of further properties, or None for none.
Json extra_properties_arg(nb::handle value, const char* name) {
  // An empty object rather than JSON null, so the result is an object on both paths.
  if (value.is_none()) return Json::object();
  // Dict subclasses pass, other mappings don't. The converter below makes its own dict check, but
  // its error could not name the argument.
  if (!PyDict_Check(value.ptr())) bridge::raise_not_instance_of(value, reinterpret_cast<PyObject*>(&PyDict_Type), name);
  // Plain conversion raises a TypeError for a value with no JSON form instead of routing it to the
  // session registry. Keys that aren't strings go through str(), so {2: True} becomes {"2": true}.
  return convert::py_dict_to_plain_json(value);
}

}  // namespace

void register_tool_inputs(nb::module_& m) {
  bridge::def_function(
      m, "content_ref_property",
      [](Via<&kind_arg> kind, std::string description) {
        // The plain direction never resolves session reference markers, so the schema comes back
        // as ordinary dicts, lists and scalars.
        return convert::json_to_plain_py(core_content::content_ref_property(*kind, description));
      },
      nb::arg("kind").none(), nb::arg("description").none(), nb::sig("def content_ref_property(kind, description)"),
      "A string property that holds a ContentHandle id of the given kind.");
  bridge::def_function(
      m, "content_ref_required_object",
      [](std::string name, Via<&kind_arg> kind, std::string description, Via<&extra_properties_arg> extra) {
        // Extra properties are keyword-only and default to None, which extra_properties_arg has
        // already turned into an empty object here.
        return convert::json_to_plain_py(core_content::content_ref_required_object(name, *kind, description, *extra));
      },
      nb::arg("name").none(), nb::arg("kind").none(), nb::arg("description").none(), nb::kw_only(),
      nb::arg("extra_properties").none() = nb::none(),
      nb::sig("def content_ref_required_object(name, kind, description, *, extra_properties=None)"),
      "An object schema whose one required property ``name`` is a content reference of ``kind``.");
  for (const Shorthand& shorthand : kShorthands) {
    // Copied so that the closure, which outlives this loop, holds the kind itself and not a
    // reference to the loop variable.
    const ContentKind k = shorthand.kind;
    bridge::def_function(
        m, shorthand.name,
        [k](std::string name, std::string description) {
          // Same core call as content_ref_required_object, with the kind fixed by the row and no
          // way to pass extra properties.
          return convert::json_to_plain_py(core_content::content_ref_required_object(name, k, description));
        },
        nb::arg("name").none(), nb::arg("description").none(), nb::sig(shorthand.signature), shorthand.doc);
  }
}

}  // namespace travik::python::content
